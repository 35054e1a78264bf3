#!/usr/bin/env bash
# The README's first hour, for real on this machine: the package installed with
# apt (its maintainer scripts run), a BBS user bbs, the README's commands run as
# root ('#' lines) and as bbs ('$' lines, through runuser) with their output
# checked against the lines the README shows under them, then a clean, a
# duplicate and a declined upload through kivo-host under every host, against
# the database root built. At the end, also when a step fails, the package is
# purged and the user, the group and every folder made here are removed.
#
# usage: tools/first-hour.sh [--on-this-machine]
# (after make package: the README installs ./build/kivo_*.deb, which must name
# one package)
#
# It changes the machine (/etc/kivo, /var/lib/kivo, /var/log/kivo, /bbs,
# /tmp/AGAIN.ZIP, a user bbs, a group kivo): it runs only as root, under CI=true or with
# --on-this-machine, and only when none of those is there yet.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed=${CI:-}
if [ "${1:-}" = --on-this-machine ]; then
  allowed=true
  shift
fi
debs=(build/kivo_*.deb)
user=bbs
area=/bbs/files/dl1
made=(/etc/kivo /var/lib/kivo /var/log/kivo /bbs /tmp/AGAIN.ZIP)
fail() { echo "first-hour: $*" >&2; exit 1; }

[ "$allowed" = true ] || fail "changes this machine: runs only under CI=true or with --on-this-machine"
[ "$(id -u)" = 0 ] || fail "must run as root"
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "build/kivo_*.deb must name one package: ${debs[*]}"
! dpkg -s kivo >/dev/null 2>&1 || fail "kivo is installed already"
! getent passwd "$user" >/dev/null || fail "a user $user exists already"
! getent passwd kivo >/dev/null || fail "a user kivo exists already"
! getent group kivo >/dev/null || fail "a group kivo exists already"
for path in "${made[@]}"; do
  [ ! -e "$path" ] || fail "$path exists already"
done

cleanup() {
  local status=$?
  set +e
  if dpkg -s kivo >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kivo >/dev/null
  fi
  getent passwd "$user" >/dev/null && userdel "$user"
  getent passwd kivo >/dev/null && userdel kivo
  getent group kivo >/dev/null && groupdel kivo
  rm -rf "${made[@]}"
  echo "first-hour: the package purged; the users, the group and ${made[*]} removed"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The BBS before the package: its user, and a file area of two archives.
useradd --no-create-home --shell /usr/sbin/nologin "$user"
mkdir -p "$area"
work=$(mktemp -d)
make_zip() {  # make_zip ZIP NAME=TEXT...: a ZIP of one member per pair
  local zip=$1 pair
  shift
  rm -rf "$work/members" && mkdir "$work/members"
  for pair in "$@"; do printf '%s\n' "${pair#*=}" >"$work/members/${pair%%=*}"; done
  (cd "$work/members" && zip -q -X "$zip" -- *)
}
make_zip "$area/GAMES.ZIP" "TETRIS.EXE=tetris" "TETRIS.DOC=how to play tetris" "FILE_ID.DIZ=games"
make_zip "$area/TOOLS.ZIP" "EDIT.COM=an editor" "EDIT.DOC=how to edit"
rm -rf "$work"
chmod -R a+rX /bbs

# The database root built must be writable by the group, or no upload the BBS
# user tests can be looked up and recorded: prints what is not.
database_not_writable() {
  local file faults=""
  for file in /var/lib/kivo/KIVO.NDX /var/lib/kivo/KIVO.DAT /var/lib/kivo/KIVO.PTH; do
    [ -e "$file" ] || continue
    [ "$(stat -c %G "$file")" = kivo ] && [ -n "$(find "$file" -perm -g+rw)" ] ||
      faults+=" $file ($(stat -c '%A %U:%G' "$file"))"
  done
  [ -z "$faults" ] || echo "the database root built is not writable by the group kivo:$faults"
}

# The README's commands, from its first-hour block: each command's output must
# hold every line the README shows under it.
run_step() {  # run_step PROMPT COMMAND EXPECTED-LINES
  local output status=0 line
  echo "first-hour: $1 $2"
  if [ "$1" = "#" ]; then
    # apt's interactive front end stands for apt-get -y in a script.
    output=$(bash -c "${2/#apt install /apt-get install -y -qq }" 2>&1) || status=$?
  else
    output=$(cd / && runuser -u "$user" -- bash -c "$2" 2>&1) || status=$?
  fi
  [ "$status" = 0 ] || fail "the README's step failed (status $status): $2"$'\n'"$output"$'\n'"$(database_not_writable)"
  while IFS= read -r line; do
    [ -z "$line" ] || grep -qF -- "$line" <<<"$output" ||
      fail "'$2' did not print '$line':"$'\n'"$output"$'\n'"$(database_not_writable)"
  done <<<"$3"
}
block=$(sed -n '/^<!-- first-hour:.*runs/,/^<!-- first-hour: end -->/p' README.md | sed -n 's/^    //p')
[ -n "$block" ] || fail "no first-hour block in README.md"
[ "$(grep -c '^[#$] ' <<<"$block")" -le 10 ] || fail "the README's first hour takes more than ten commands"
prompt="" command="" expected=""
while IFS= read -r line; do
  case $line in
    "# "* | '$ '*)
      [ -z "$command" ] || run_step "$prompt" "$command" "$expected"
      prompt=${line%% *} command=${line#? } expected=""
      ;;
    *) expected+="$line"$'\n' ;;
  esac
done <<<"$block"
[ -z "$command" ] || run_step "$prompt" "$command" "$expected"

# What the package set up.
for dir in /var/lib/kivo /var/log/kivo; do
  [ "$(stat -c '%a %U:%G' "$dir")" = "2775 root:kivo" ] || fail "$dir: $(stat -c '%a %U:%G' "$dir")"
done
id -nG "$user" | grep -qw kivo || fail "$user is not in the group kivo"

[ -z "$(database_not_writable)" ] || echo "first-hour: FAULT: $(database_not_writable)" >&2

# Every host: a clean upload (accepted, and recorded, so that testing it again
# declines it), one holding a duplicate among new members (accepted), and a copy
# of an archive of the file area (declined: copied or moved to the quarantine).
upload=/bbs/upload
mkdir -p "$upload"
chown "$user" "$upload"
as_user() { (cd / && runuser -u "$user" -- "$@"); }
faults=0
check() {  # check HOST CASE CONDITION-TEXT: a result that is not as it should be
  echo "first-hour: FAULT: $1, $2 upload: $3" >&2
  faults=$((faults + 1))
}
log=/var/log/kivo/kivo-host.log
quarantine=/var/lib/kivo/quarantine
for host in synchronet mystic wwiv maximus plain; do
  for case in clean duplicate declined; do
    folder=$upload/$host
    name=${case^^}.ZIP
    as_user mkdir -p "$folder"
    case $case in
      clean) as_user bash -c "cd '$folder' && printf '%s\n' '$host $case' >NEW.TXT && zip -q -X $name NEW.TXT && rm NEW.TXT" ;;
      duplicate) as_user bash -c "cd '$folder' && printf '%s\n' '$host one' >ONE.TXT && printf '%s\n' '$host two' >TWO.TXT &&
                                  printf '%s\n' tetris >TETRIS.EXE && zip -q -X $name ONE.TXT TWO.TXT TETRIS.EXE && rm ONE.TXT TWO.TXT TETRIS.EXE" ;;
      declined) as_user cp "$area/TOOLS.ZIP" "$folder/$name" ;;
    esac
    options=(--log "$log")
    case $host in
      synchronet | wwiv | maximus) options+=(--quarantine "$quarantine") ;;
      mystic) options+=(--pass-level 0) ;;
    esac
    case $host in
      wwiv) arguments=("$folder" "$name") ;;
      maximus) arguments=(-- "$folder" "${case^^}" ZIP /tmp 1) ;;
      *) arguments=("$folder/$name") ;;
    esac
    rm -f "$quarantine/$name"
    status=0
    text=$(as_user kivo-host "$host" "${options[@]}" "${arguments[@]}") || status=$?
    # What each host reads as accepted and as declined.
    case $host:$case in
      plain:clean) want=0 ;;
      plain:duplicate) want=2 ;;
      plain:declined) want=3 ;;
      *:declined) want=1 ;;
      *) want=0 ;;
    esac
    [ "$status" = "$want" ] || check "$host" "$case" "status $status, not $want: $text"
    case $case in
      duplicate) grep -q "Upload Accepted" <<<"$text" || check "$host" "$case" "no 'Upload Accepted' text: $text" ;;
      declined) grep -q "Upload Declined" <<<"$text" || check "$host" "$case" "no 'Upload Declined' text: $text" ;;
    esac
    if [ "$case" = declined ] && [ "$host" != mystic ] && [ "$host" != plain ]; then
      [ -f "$quarantine/$name" ] || check "$host" "$case" "not in the quarantine folder"
    fi
    # wwiv and maximus move a declined upload away, and accept what stays.
    if [ "$case" = declined ] && { [ "$host" = wwiv ] || [ "$host" = maximus ]; }; then
      [ ! -e "$folder/$name" ] || check "$host" "$case" "still in the upload folder"
    else
      [ -f "$folder/$name" ] || check "$host" "$case" "gone from the upload folder"
    fi
    if [ "$case" = clean ]; then
      status=0
      as_user kivo-host plain --quiet --log "$log" "$folder/$name" || status=$?
      [ "$status" = 3 ] || check "$host" "$case" "not recorded: tested again, status $status, not 3"
    fi
  done
done
[ "$(wc -l <"$log")" -ge 21 ] || check all all "$log holds $(wc -l <"$log") lines, not one per run"

# The weekly rotation, forced: the report and kivo-host's log move aside, and
# the new ones stay writable by the group, so the next upload is logged.
if command -v logrotate >/dev/null; then
  state=$(mktemp)
  logrotate -f -s "$state" /etc/logrotate.d/kivo || fail "logrotate failed on /etc/logrotate.d/kivo"
  rm -f "$state"
  for file in /var/log/kivo/upload.log "$log"; do
    [ -f "$file.1" ] && [ "$(stat -c '%a %G' "$file")" = "664 kivo" ] || fail "$file not rotated"
  done
  as_user kivo-host plain --quiet --log "$log" "$upload/plain/CLEAN.ZIP" || true
  [ "$(wc -l <"$log")" = 1 ] || fail "the rotated $log is not written"
fi

# The update's timer and cron line are there, and off.
[ -f /lib/systemd/system/kivo-update.timer ] && [ -f /lib/systemd/system/kivo-update.service ] ||
  fail "no kivo-update timer"
[ ! -e /etc/systemd/system/timers.target.wants/kivo-update.timer ] || fail "the update's timer is on"
grep -q '^#\*/10 .*KIVODB15 --update' /etc/cron.d/kivo-update || fail "no cron line, or one that is on"
! grep -q '^[^#]' /etc/cron.d/kivo-update || fail "the cron line is on"

# Removing keeps the database and the logs; purging removes the configuration
# only.
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq kivo >/dev/null
[ -f /etc/kivo/KIVO.CFG ] && [ -f /var/lib/kivo/KIVO.NDX ] && [ -f "$log" ] || fail "removing took more than the programs"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kivo >/dev/null
[ ! -e /etc/kivo/KIVO.CFG ] && [ ! -e /etc/logrotate.d/kivo ] || fail "purging left the configuration"
[ -f /var/lib/kivo/KIVO.NDX ] && [ -f "$log" ] || fail "purging took the database or the logs"

[ "$faults" = 0 ] || fail "$faults faults (above)"
echo "first-hour: the README's commands and every host's clean, duplicate and declined upload work"
