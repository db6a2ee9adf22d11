#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Each prints its figures and
# the ratio against a peer doing the same work, measured in the same run.
# Not part of CI.
#
#   scripts/bench.sh           every row at today's size and at ten times it,
#                              3 rounds or more per row
#   scripts/bench.sh --quick   every row at today's size, one round
#                              (about 10 minutes on 2 cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
case "${1:-}" in
  --quick) quick=1 ;;
  "") quick=0 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh" bench
. "$root/bench/common.sh"
bench_build bench_sync_counter cache_bench sync_bench webdav_bench_server update_bench state_bench \
  lt3raptor_bench slab_bench

began=$(date +%s)
echo "machine: $(nproc) cores for this run; load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$([ "$quick" = 1 ] && echo "quick mode: today's sizes, one round" || echo "full mode")"
echo "Every ratio is ours / the peer's, of the figure printed beside it: for times and memory lower is better," \
  "for rates (MB/s, req/s) higher is better; each goal says which way. Figures are the median of the rounds" \
  "with the lowest and highest of them beside it; a ratio's spread is that of the per-round ratios."
echo "Flushes are the fsync, fdatasync and syncfs calls of each side, its child processes included, counted by" \
  "bench/sync_counter.cpp (sync_file_range calls, which write pages out without making them durable, are" \
  "shown beside them where there were any); commits are SQLite write transactions."

# step NAME COMMAND...: runs one benchmark and says how long it took.
step() {
  local name=$1 start
  shift
  echo
  echo "== $name"
  start=$(date +%s)
  "$@"
  echo "== $name: $(($(date +%s) - start)) s"
}

if [ "$quick" = 1 ]; then
  step cache_bench "$build/bench/cache_bench"
  step webdav_bench env QUICK=1 "$root/bench/webdav_bench.sh" "$build"
  step update_bench "$root/bench/update_bench.sh" "$build"
  step proppatch_bench "$root/bench/proppatch_bench.sh" "$build"
  step state_bench "$build/bench/state_bench" --files 100000 --cycles 5
  step sync_bench "$build/bench/sync_bench" --files 10000 --runs 1 --rounds 1
  step lt3raptor_bench "$build/bench/lt3raptor_bench" 1 200
  step slab_bench "$build/bench/slab_bench" 1 20000
else
  step cache_bench "$build/bench/cache_bench"
  step webdav_bench "$root/bench/webdav_bench.sh" "$build"
  step update_bench "$root/bench/update_bench.sh" "$build"
  step proppatch_bench "$root/bench/proppatch_bench.sh" "$build"
  step state_bench "$build/bench/state_bench" --files 100000
  step state_bench "$build/bench/state_bench" --files 1000000
  step sync_bench "$build/bench/sync_bench" --files 10000 --runs 1
  step sync_bench "$build/bench/sync_bench" --files 100000 --runs 10
  # The passes over a pinned tree once more at three times that, to show
  # how they grow (their goals are set at 300,000 files too).
  step sync_bench "$build/bench/sync_bench" --files 300000 --runs 0
  step lt3raptor_bench "$build/bench/lt3raptor_bench"
  step slab_bench "$build/bench/slab_bench"
fi
echo
echo "all benchmarks: $(($(date +%s) - began)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
