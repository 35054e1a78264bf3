#!/usr/bin/env bash
# Checks an installed tree (make install DESTDIR=DEST PREFIX=/usr) and the
# Debian package: the links in bin/, KIVO.CFG linked to /etc/kivo/KIVO.CFG, the
# demo area, the builder and the tester run from the bin/ links, the host
# adapter, every manual page rendering without warnings, and the package's
# contents, maintainer script and Installed-Size.
#
# usage: tools/check-install.sh DEST [PACKAGE.deb]
set -euo pipefail

dest=$(cd "$1" && pwd)
deb=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$dest/usr/bin"
lib="$dest/usr/lib/kivo"
fail() { echo "check-install: $*" >&2; exit 1; }

for program in KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15; do
  for name in "$program" "${program,,}"; do
    [ -L "$bin/$name" ] && [ -x "$bin/$name" ] || fail "no link $bin/$name"
  done
  [ -x "$lib/$program" ] || fail "no program $lib/$program"
done
[ -x "$bin/kivo-host" ] && [ -x "$lib/kivo-host" ] && [ -x "$lib/pkunzip" ] || fail "no kivo-host or pkunzip"
[ "$(readlink "$lib/KIVO.CFG")" = /etc/kivo/KIVO.CFG ] && [ -f "$dest/etc/kivo/KIVO.CFG" ] \
  || fail "KIVO.CFG is not a link to /etc/kivo/KIVO.CFG"
[ -f "$dest/etc/kivo/paths.lst" ] && [ -f "$dest/etc/logrotate.d/kivo" ] || fail "no paths.lst or logrotate file"
# The link names the machine's /etc: for the tree to run where it stands, it
# names the tree's own copy until the end.
ln -sfn "$dest/etc/kivo/KIVO.CFG" "$lib/KIVO.CFG"
for option in --help --version; do
  "$bin/kivo-host" "$option" >/dev/null || fail "kivo-host $option"
done

# The demo area, built by the installed programs: the demo writes KIVO.CFG
# beside them, through the link, into etc/kivo/KIVO.CFG.
saved_config=$(mktemp)
cp "$dest/etc/kivo/KIVO.CFG" "$saved_config"
bash "$root/demo/run-demo.sh" "$lib" >"$dest/demo.log" 2>&1 || fail "the demo failed (see $dest/demo.log)"
area="$root/build/demo-area"

# Then a database of its own, built and tested through the bin/ links.
mkdir -p "$area/db-installed" "$area/node2"
printf '%s\r\n' "$area/paths.lst" "$area/db-installed" "Y" "50" "$area/report.txt" "Y" \
  >"$dest/etc/kivo/KIVO.CFG"
(cd "$area/node2" && "$bin/kivodb15" </dev/null >/dev/null) || fail "kivodb15 from bin/"
"$bin/KIVOIX15" CHECK "$area/db-installed/KIVO.NDX" >/dev/null || fail "the installed builder's index"
[ "$("$bin/KIVOIX15" LIST "$area/db-installed/KIVO.NDX" | wc -l)" -gt 0 ] || fail "an empty index"
cp "$area/node1/UPLOAD.ZIP" "$area/node2/UPLOAD.ZIP"
set +e
(cd "$area/node2" && "$bin/kivofc15" UPLOAD.ZIP TEST </dev/null >/dev/null)
status=$?
set -e
[ "$status" = 2 ] && [ -f "$area/node2/KIVO-TST.OUT" ] || fail "kivofc15 from bin/: status $status"
set +e
"$bin/kivo-host" plain --log "$area/kivo-host.log" "$area/node2/UPLOAD.ZIP" >"$area/caller.txt"
status=$?
set -e
[ "$status" = 2 ] && grep -q "Upload Accepted" "$area/caller.txt" || fail "kivo-host from bin/: status $status"
cp "$saved_config" "$dest/etc/kivo/KIVO.CFG"
rm -f "$saved_config"
ln -sfn /etc/kivo/KIVO.CFG "$lib/KIVO.CFG"

# Every program and link has its manual page, and every page renders without a
# warning.
for name in "$bin"/* pkunzip; do
  [ -e "$dest/usr/share/man/man1/${name##*/}.1.gz" ] || fail "no manual page for ${name##*/}"
done
for page in "$dest"/usr/share/man/man1/* "$dest"/usr/share/man/man5/*; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# The package holds the same tree.
if [ -n "$deb" ]; then
  listing=$(dpkg-deb -c "$deb")
  for path in ./usr/bin/kivo-host ./usr/bin/kivofc15 ./usr/lib/kivo/KIVOFC15 ./usr/lib/kivo/pkunzip \
              "./usr/lib/kivo/KIVO.CFG -> /etc/kivo/KIVO.CFG" ./etc/kivo/KIVO.CFG ./etc/kivo/paths.lst \
              ./etc/logrotate.d/kivo ./etc/cron.d/kivo-update ./lib/systemd/system/kivo-update.timer \
              ./lib/systemd/system/kivo-update.service ./usr/share/man/man1/kivo-host.1.gz ./usr/share/man/man1/pkunzip.1.gz \
              ./usr/share/doc/kivo/copyright ./usr/share/doc/kivo/changelog.Debian.gz \
              ./usr/share/doc/kivo/README.md ./usr/share/doc/kivo/BEHAVIOUR.md \
              ./usr/share/doc/kivo/examples/KIVO.CFG; do
    grep -q " $path\( \|$\)" <<<"$listing" || fail "$deb lacks $path"
  done
  dpkg-deb -f "$deb" Depends | grep -q libzip || fail "$deb does not depend on libzip"
  dpkg-deb -I "$deb" postinst >/dev/null || fail "$deb has no postinst"
  # Installed-Size as dpkg counts it: each file in KiB rounded up, one for every
  # folder and link.
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  size=$(find "$unpacked" -mindepth 1 \( -type f -printf '%s\n' -o -printf '1024\n' \) |
         awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')
  [ "$(dpkg-deb -f "$deb" Installed-Size)" = "$size" ] || fail "$deb: Installed-Size is not $size"
  # The package's programs carry no debug information; the installed tree's,
  # copied from the build, still do.
  for program in KIVODB15 KIVOFC15 KIVOAB15 KIVODR15 KIVOIX15 kivo-host pkunzip; do
    ! readelf -S "$unpacked/usr/lib/kivo/$program" | grep -q '\.debug_info' || fail "$deb: $program not stripped"
    readelf -S "$lib/$program" | grep -q '\.debug_info' || fail "$lib/$program has no debug information"
  done
  rm -rf "$unpacked"
fi
echo "check-install: the installed tree works ($dest)"
