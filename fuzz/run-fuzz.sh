#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 600),
# in parallel, keeping their corpora in fuzz/corpus/. TARGETS (default: all)
# picks some of them. A crash is written to fuzz/findings/ and makes the script
# fail: fix it and keep the input as a regression case in the tests.
#
#   fuzz/run-fuzz.sh [SECONDS [TARGET...]]
set -euo pipefail
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zipdir_fuzz pkunzip_fuzz index_fuzz)
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DKIVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]}" KIVOIX15 >/dev/null
mkdir -p "$root/fuzz/findings"

# Seeds: real archives (to a file, to a pipe, in ZIP64 form), each also behind
# a 4 KiB program stub whose offsets the archive does not count (cat) and, but
# for ZIP64, does (zip -A); and a small index of two levels.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
(
  cd "$seeds"
  printf 'one\n' >A.TXT && printf 'two two\n' >B.TXT && mkdir -p D && printf 'x' >D/C.ZIP
  zip -qX plain.zip A.TXT B.TXT D/C.ZIP && zip -qX - A.TXT B.TXT >piped.zip
  zip -qX0 stored.zip A.TXT && zip -qX -fz zip64.zip A.TXT D/C.ZIP
  printf 'MZ%4094s' '' >stub
  for archive in plain piped zip64; do cat stub "$archive.zip" >"$archive-stub.zip"; done
  for archive in plain piped; do  # zip -A refuses ZIP64 archives
    cp "$archive-stub.zip" "$archive-stub-adjusted.zip" && zip -qA "$archive-stub-adjusted.zip"
  done
)
for target in zipdir_fuzz pkunzip_fuzz; do
  mkdir -p "$root/fuzz/corpus/$target" && cp "$seeds"/*.zip "$root/fuzz/corpus/$target/"
done
mkdir -p "$root/fuzz/corpus/index_fuzz"
for i in $(seq 100 160); do "$build/bin/KIVOIX15" INSERT "$seeds/seed.ndx" "1A2B3C4D0$i" "$i" >/dev/null; done
cp "$seeds/seed.ndx" "$root/fuzz/corpus/index_fuzz/"
pids=()
for target in "${targets[@]}"; do
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -max_len=65536 \
    -artifact_prefix="$root/fuzz/findings/$target-" "$root/fuzz/corpus/$target" \
    >"$root/fuzz/findings/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}"; do tail -n 3 "$root/fuzz/findings/$target.log"; done
exit $status
