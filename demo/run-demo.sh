#!/usr/bin/env bash
# The demo: a small generated file area of three download directories, indexed
# by the database builder; then the duplicate report, the advert index, and a
# caller's upload tried in test mode against the database.
#
# usage: demo/run-demo.sh BIN_DIR     (make demo passes build/bin)
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
area="$root/build/demo-area"

step() { printf '\n=== %s\n' "$*"; }

make_files() {  # folder, then name=text pairs
  local dir=$1; shift
  mkdir -p "$dir"
  for pair in "$@"; do
    mkdir -p "$dir/$(dirname "${pair%%=*}")"
    printf '%s\r\n' "${pair#*=}" >"$dir/${pair%%=*}"
  done
}

rm -rf "$area"
mkdir -p "$area"/{files/dl1,files/dl2,files/dl3,db,node1,src}
cd "$area/src"

# Download directory 1: two tool archives, one holding a nested archive under a
# directory path.
make_files tools "TOOLS.DOC=Tools for your BBS, version 2." "SETUP.EXE=MZ setup program"
make_files inner "INNER.TXT=A file inside the nested archive." "README.1ST=Read me first"
(cd inner && zip -qX ../INNER.ZIP INNER.TXT README.1ST)
mkdir -p tools/PACK && mv INNER.ZIP tools/PACK/
(cd tools && zip -qXr "$area/files/dl1/TOOLS.ZIP" TOOLS.DOC SETUP.EXE PACK/INNER.ZIP)
make_files games "DOOM.WAD=not really a wad" "GAMES.TXT=A list of games"
(cd games && zip -qX "$area/files/dl1/games.zip" DOOM.WAD GAMES.TXT)

# Download directory 2: an archive written to a pipe (its headers defer their
# sizes to data descriptors) that repeats GAMES.TXT from dl1, and one with a
# directory member.
make_files more "GAMES.TXT=A list of games" "PATCH.TXT=Patch notes"
(cd more && zip -qX - GAMES.TXT PATCH.TXT >"$area/files/dl2/MORE.ZIP")
make_files docs "DOCS/MANUAL.TXT=The manual"
(cd docs && zip -qXr "$area/files/dl2/DOCS.ZIP" DOCS)

# Download directory 3: notes that are not archives at all, and an old upload
# that is games.zip of dl1 again under another name.
printf 'not an archive\r\n' >"$area/files/dl3/NOTES.TXT"
(cd games && zip -qX "$area/files/dl3/GAMES-OLD.ZIP" GAMES.TXT DOOM.WAD)

# The BBS advertisement every caller's upload tends to carry.
make_files ads "BBS.AD=Call the Demo BBS at 555-0100!"
(cd ads && zip -qX "$area/ADS.ZIP" BBS.AD)

# A caller's upload: a new file, a copy of GAMES.TXT, and the BBS advert.
make_files upload "NEWGAME.EXE=MZ brand new game" "GAMES.TXT=A list of games" "BBS.AD=Call the Demo BBS at 555-0100!"
(cd upload && zip -qX "$area/node1/UPLOAD.ZIP" NEWGAME.EXE GAMES.TXT BBS.AD)

# The path list, written DOS-style as many sysops do, and KIVO.CFG beside the
# programs: path list, database folder, delete duplicates, decline threshold,
# report file, delete adverts.
printf '%s\r\n' 'C:'"${area//\//\\}"'\FILES\DL1\' "$area/files/dl2/" "$area/files/dl3/" >"$area/paths.lst"
printf '%s\r\n' "$area/paths.lst" "$area/db" "N" "50" "$area/report.txt" "Y" >"$bin/KIVO.CFG"

cd "$area/node1"
step "KIVO.CFG in $bin"
cat "$bin/KIVO.CFG"
step "Path list $area/paths.lst"
cat "$area/paths.lst"

step "KIVODB15: building the database"
"$bin/KIVODB15" </dev/null
step "The index, key by key (KIVOIX15 LIST), and its check"
"$bin/KIVOIX15" LIST "$area/db/KIVO.NDX"
"$bin/KIVOIX15" CHECK "$area/db/KIVO.NDX" && echo "KIVO.NDX: no fault found"

if [ -x "$bin/KIVOAB15" ]; then
  step "KIVOAB15: indexing the BBS advert archive"
  "$bin/KIVOAB15" "$area/ADS.ZIP" </dev/null
fi
if [ -x "$bin/KIVODR15" ]; then
  step "KIVODR15: the duplicate report KIVO-DUP.LST"
  "$bin/KIVODR15" </dev/null
  cat KIVO-DUP.LST
fi
if [ -x "$bin/KIVODR15" ]; then
  step "KIVODR15 --areas: where the duplicates are, and what a clean-up frees"
  "$bin/KIVODR15" --areas </dev/null
  step "The same as CSV (KIVODR15 --areas --csv)"
  "$bin/KIVODR15" --areas --csv </dev/null
  step "The same as JSON (KIVODR15 --areas --json)"
  "$bin/KIVODR15" --areas --json </dev/null
  "$bin/KIVODR15" --areas --html "$area/areas.html" </dev/null
  step "The same as a page: $area/areas.html"
fi
if [ -x "$bin/KIVOFC15" ]; then
  step "KIVOFC15: a caller's upload tried in test mode"
  set +e
  "$bin/KIVOFC15" UPLOAD.ZIP TEST </dev/null
  status=$?
  set -e
  printf '\nexit status %s\n' "$status"
  step "The test report KIVO-TST.OUT"
  cat KIVO-TST.OUT
  if [ -f KIVO-DEL.LST ]; then
    step "Members listed for deletion, KIVO-DEL.LST"
    cat KIVO-DEL.LST
  fi
fi
step "Demo area: $area"
