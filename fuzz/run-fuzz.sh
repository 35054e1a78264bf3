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
cmake --build "$build" -j "$(nproc)" --target zipdir_fuzz index_fuzz >/dev/null
mkdir -p "$root/fuzz/findings"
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
