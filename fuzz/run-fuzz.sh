#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 600),
# in parallel, keeping their corpora in fuzz/corpus/. A crash is written to
# fuzz/findings/ and makes the script fail: fix it and keep the input as a
# regression case in the tests.
set -euo pipefail
seconds=${1:-600}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
cmake -S "$root" -B "$build" -DKIVO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang >/dev/null
cmake --build "$build" -j "$(nproc)" --target zipdir_fuzz index_fuzz KIVOIX15 >/dev/null
mkdir -p "$root/fuzz/findings"

# Seeds: real archives (to a file and to a pipe) and a small index of two levels.
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
mkdir -p "$root/fuzz/corpus/zipdir_fuzz" "$root/fuzz/corpus/index_fuzz"
(cd "$seeds" && printf 'one\n' >A.TXT && printf 'two two\n' >B.TXT && mkdir -p D && printf 'x' >D/C.ZIP &&
  zip -qX plain.zip A.TXT B.TXT D/C.ZIP && zip -qX - A.TXT B.TXT >piped.zip && zip -qX0 stored.zip A.TXT)
cp "$seeds"/*.zip "$root/fuzz/corpus/zipdir_fuzz/"
for i in $(seq 100 160); do "$build/bin/KIVOIX15" INSERT "$seeds/seed.ndx" "1A2B3C4D0$i" "$i" >/dev/null; done
cp "$seeds/seed.ndx" "$root/fuzz/corpus/index_fuzz/"
pids=()
for target in zipdir_fuzz index_fuzz; do
  mkdir -p "$root/fuzz/corpus/$target"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -max_len=65536 \
    -artifact_prefix="$root/fuzz/findings/$target-" "$root/fuzz/corpus/$target" \
    >"$root/fuzz/findings/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in zipdir_fuzz index_fuzz; do tail -n 3 "$root/fuzz/findings/$target.log"; done
exit $status
