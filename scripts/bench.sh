#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them. Each prints its figures and
# the ratio against a peer measured in the same run. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
"$root/scripts/install-deps.sh"
. "$root/bench/common.sh"
bench_build
echo "machine: $(nproc) cores"
"$build/bench/cache_bench"
"$root/bench/webdav_bench.sh" "$build"
"$root/bench/update_bench.sh" "$build"
"$root/bench/proppatch_bench.sh" "$build"
"$build/bench/state_bench" --files 100000
"$build/bench/state_bench" --files 1000000
"$build/bench/sync_bench" --files 10000 --runs 1
"$build/bench/sync_bench" --files 100000 --runs 10
"$build/bench/lt3raptor_bench"
"$build/bench/slab_bench"
