#!/usr/bin/env bash
# The host adapter's own cost: the median wall time of `kivo-host plain` on the
# demo area's upload against that of the upload tester run alone on it (each
# tester run in a fresh folder of its own, as kivo-host gives it one), both in
# upload mode, the runs alternating so that both see the same database.
#
# usage: bench/host-cost.sh [BIN_DIR] [RUNS]     (default build/bin, 101)
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
runs=${2:-101}
root=$(cd "$(dirname "$0")/.." && pwd)
area="$root/build/demo-area"

bash "$root/demo/run-demo.sh" "$bin" >/dev/null
upload="$area/node1/UPLOAD.ZIP"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

now() { date +%s%N; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

: >"$scratch/tester.ns"
: >"$scratch/adapter.ns"
for ((i = 0; i < runs; i++)); do
  folder="$scratch/run$i"
  mkdir "$folder"
  start=$(now)
  (cd "$folder" && "$bin/KIVOFC15" "$upload" UPLOAD </dev/null >/dev/null) || true
  end=$(now)
  echo $((end - start)) >>"$scratch/tester.ns"
  rm -rf "$folder"

  start=$(now)
  "$bin/kivo-host" plain --work "$scratch" --quiet "$upload" >/dev/null || true
  end=$(now)
  echo $((end - start)) >>"$scratch/adapter.ns"
done

tester=$(median <"$scratch/tester.ns")
adapter=$(median <"$scratch/adapter.ns")
awk -v t="$tester" -v a="$adapter" -v n="$runs" 'BEGIN {
  printf "runs: %d each\n", n
  printf "KIVOFC15 alone:    median %.2f ms\n", t / 1e6
  printf "kivo-host plain:   median %.2f ms\n", a / 1e6
  printf "adapter cost:      %.2f ms (goal: under 2 ms)\n", (a - t) / 1e6
}'
