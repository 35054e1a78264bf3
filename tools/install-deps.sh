#!/usr/bin/env bash
# Installs the Debian packages that building and testing the suite need, when
# any is missing. Run by `make demo` and `make test`; as root it installs them
# with apt-get, otherwise it names the command to run.
set -euo pipefail

packages=(cmake g++ libc6-dev make libgtest-dev libgmock-dev zlib1g-dev libsqlite3-dev
          libbenchmark-dev libncurses-dev tmux zip unzip clang libclang-rt-14-dev ncurses-bin
          ncurses-term time clang-format libzip-dev pkg-config man-db groff dpkg-dev)
# pkunzip's compression libraries (libarchive for PPMd, loaded at run time).
packages+=(libbz2-dev liblzma-dev libzstd-dev libarchive-dev libarchive13)
# The ZIP writers whose archives the tests read (pkunzip's tests and
# tests/kit/writers.h): 7-Zip, Python's zipfile, Java's jar and java.util.zip,
# Go's archive/zip, bsdtar.
packages+=(7zip python3 openjdk-17-jdk-headless golang-go libarchive-tools)
# The package's checks: lintian, and logrotate for its rotation file.
packages+=(lintian logrotate)
# The area report's page is opened in a headless browser by its test.
packages+=(chromium)
# The Gluster test (tests/gluster/run): a volume served on loopback and mounted
# twice through FUSE. Their own glusterd service is kept from starting while
# they install: the test serves its own, bound to loopback only.
gluster_packages=(glusterfs-server glusterfs-client)
packages+=("${gluster_packages[@]}")

missing=()
for pkg in "${packages[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ] && [[ " ${missing[*]} " == *" glusterfs-server "* ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get install -y -qq "${missing[@]}"
