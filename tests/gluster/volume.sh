# A GlusterFS volume of its own on this machine, mounted twice: the two mounts
# stand for two machines sharing one database. Sourced by tests/gluster/run and
# bench/gluster-cost; needs root, /dev/fuse and Debian's glusterfs-server and
# glusterfs-client (tools/install-deps.sh installs them).
#
#   gluster_volume_start ROOT [OPTION VALUE]...
#                               starts glusterd bound to loopback, serves one
#                               volume from a brick in ROOT (with the volume
#                               options given besides client.strict-locks on)
#                               and mounts it on ROOT/a and ROOT/b; fails,
#                               saying why, when anything it needs is missing
#                               or taken
#   gluster_volume_stop ROOT    unmounts, stops the volume and every gluster
#                               process it started, and removes ROOT and the
#                               files gluster left in its system folders
#
# glusterd gets a working folder, a run folder, a socket and a log of its own
# under ROOT, so nothing of a glusterd the machine may run is touched; it binds
# to the loopback address the host name resolves to (Gluster refuses localhost
# and 127.0.0.1 as a brick's host, but takes the host name), and so do the
# brick processes it starts. The volume has the option client.strict-locks on,
# as the README tells a sysop to set it; the mounts have the default options.

gluster_volume_fail() {
  echo "gluster volume: $*" >&2
  return 1
}

# The loopback address the host name resolves to, or nothing.
gluster_volume_loopback() {
  local address
  address=$(getent ahostsv4 "$(hostname)" | awk 'NR == 1 {print $1}')
  case "$address" in
    127.*) echo "$address" ;;
  esac
}

# What the volume needs, each missing piece said plainly.
gluster_volume_check() {
  [ "$(id -u)" -eq 0 ] || gluster_volume_fail "must run as root (glusterd and FUSE mounts)" || return 1
  [ -c /dev/fuse ] || gluster_volume_fail "FUSE is missing: no /dev/fuse on this machine" || return 1
  local tool
  for tool in glusterd gluster mount.glusterfs; do
    command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin" command -v "$tool" >/dev/null 2>&1 ||
      gluster_volume_fail "$tool is missing: install glusterfs-server and glusterfs-client" \
        "(bash tools/install-deps.sh)" || return 1
  done
  [ -n "$(gluster_volume_loopback)" ] ||
    gluster_volume_fail "the host name $(hostname) does not resolve to a loopback address" || return 1
  if ss -Hltn 'sport = :24007' 2>/dev/null | grep -q .; then
    gluster_volume_fail "port 24007 is taken (a glusterd of this machine?): stop it first" || return 1
  fi
  return 0
}

gluster_volume_cli() {
  gluster --mode=script --glusterd-sock="$GLUSTER_VOLUME_ROOT/run/glusterd.socket" \
    --log-file="$GLUSTER_VOLUME_ROOT/log/cli.log" "$@"
}

# The entries of gluster's system folders before the start, so that the stop
# removes only what this volume added there.
gluster_volume_system_folders=(/var/log/glusterfs /var/run/gluster /var/lib/glusterd)

gluster_volume_note_system_files() {
  local folder
  : >"$GLUSTER_VOLUME_ROOT/system-files"
  for folder in "${gluster_volume_system_folders[@]}"; do
    [ -d "$folder" ] && find "$folder" >>"$GLUSTER_VOLUME_ROOT/system-files"
  done
  return 0
}

# Removes what gluster added to its system folders since the start (a folder
# it made included).
gluster_volume_remove_system_files() {
  [ -f "$GLUSTER_VOLUME_ROOT/system-files" ] || return 0
  local folder entry
  for folder in "${gluster_volume_system_folders[@]}"; do
    [ -d "$folder" ] || continue
    find "$folder" -depth | while IFS= read -r entry; do
      grep -qxF "$entry" "$GLUSTER_VOLUME_ROOT/system-files" || rm -rf "$entry"
    done
  done
}

gluster_volume_start() {
  local root=$1
  shift
  gluster_volume_check || return 1
  export PATH="$PATH:/usr/sbin:/sbin"
  export GLUSTER_VOLUME_ROOT=$root
  mkdir -p "$root"/{state,run,log,brick,a,b}
  gluster_volume_note_system_files
  local address host
  address=$(gluster_volume_loopback)
  host=$(hostname)
  cat >"$root/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $root/state
    option run-directory $root/run
    option glusterd-sockfile $root/run/glusterd.socket
    option transport-type socket
    option transport.address-family inet
    option transport.socket.bind-address $address
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
    option max-port 60999
end-volume
EOF
  glusterd -f "$root/glusterd.vol" -p "$root/run/glusterd.pid" -l "$root/log/glusterd.log" ||
    gluster_volume_fail "glusterd did not start (see $root/log/glusterd.log)" || return 1
  local tries
  for ((tries = 0; tries < 100; ++tries)); do
    gluster_volume_cli volume list >/dev/null 2>&1 && break
    sleep 0.1
  done
  gluster_volume_cli volume create kivo "$host:$root/brick" force >/dev/null &&
    gluster_volume_cli volume set kivo client.strict-locks on >/dev/null ||
    gluster_volume_fail "the volume could not be made (see $root/log)" || return 1
  while [ $# -ge 2 ]; do
    gluster_volume_cli volume set kivo "$1" "$2" >/dev/null ||
      gluster_volume_fail "the volume option $1 $2 could not be set (see $root/log)" || return 1
    shift 2
  done
  gluster_volume_cli volume start kivo >/dev/null ||
    gluster_volume_fail "the volume could not be started (see $root/log)" || return 1
  local mount
  for mount in a b; do
    mount -t glusterfs -o "log-file=$root/log/mount-$mount.log" "$host:/kivo" "$root/$mount" ||
      gluster_volume_fail "mounting the volume on $root/$mount failed (see $root/log)" || return 1
  done
  [ "$(stat -f -c %t "$root/a")" = 65735546 ] ||
    gluster_volume_fail "$root/a is no FUSE mount" || return 1
  return 0
}

# Whether a process runs (a zombie no longer does).
gluster_volume_running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Ends a process: SIGTERM, then SIGKILL when it is still there after 5 s.
gluster_volume_end_process() {
  local pid=$1 tries
  gluster_volume_running "$pid" || return 0
  kill "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 50; ++tries)); do
    gluster_volume_running "$pid" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

# Ends the process a pid file names, when it is still a gluster process.
gluster_volume_kill_pid_file() {
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 0
  [ -n "$pid" ] && grep -qsa gluster "/proc/$pid/cmdline" || return 0
  gluster_volume_end_process "$pid"
}

gluster_volume_stop() {
  local root=$1
  [ -n "$root" ] && [ -d "$root" ] || return 0
  export PATH="$PATH:/usr/sbin:/sbin"
  export GLUSTER_VOLUME_ROOT=$root
  # /proc/mounts, not mountpoint: a mount whose server went away cannot be
  # looked at ("Transport endpoint is not connected") and must go all the same.
  local mount
  for mount in a b; do
    if grep -qsF " $root/$mount " /proc/mounts; then
      umount "$root/$mount" 2>/dev/null || umount -l "$root/$mount" 2>/dev/null || true
    fi
  done
  if [ -S "$root/run/glusterd.socket" ]; then
    timeout 30 gluster_volume_cli volume stop kivo force >/dev/null 2>&1 || true
    timeout 30 gluster_volume_cli volume delete kivo >/dev/null 2>&1 || true
  fi
  # The brick processes, then glusterd, each by the pid file it wrote.
  local pid_file
  while IFS= read -r pid_file; do
    gluster_volume_kill_pid_file "$pid_file"
  done < <(find "$root/run" -name '*.pid' ! -name glusterd.pid 2>/dev/null)
  gluster_volume_kill_pid_file "$root/run/glusterd.pid"
  # A mount's client that outlived its mount (its server gone) is still this
  # volume's: the gluster programs (all glusterfsd) whose command line names
  # the root.
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [ "${exe##*/}" = glusterfsd ] && grep -qsaF -- "$root/" "$proc/cmdline" || continue
    gluster_volume_end_process "${proc#/proc/}"
  done
  gluster_volume_remove_system_files
  rm -rf "$root"
}
