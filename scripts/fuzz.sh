#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang configuration and runs each
# one for a bounded time over a scratch copy of its seed corpus, so the
# repository stays clean. Fails when a target crashes, does not build, or
# its build warns.
#
#   FUZZ_SECONDS    seconds per target (default 20)
#   FUZZ_BUILD_DIR  build folder (default build/fuzz)
#   FUZZ_TARGETS    space-separated target names (default: every *_fuzz.cpp)
#   FUZZ_UNITY_BATCH  when set, compile the sources in batches of this many
#                   per translation unit (CMake's unity build; scripts/test.sh)
#
# Crash inputs are kept in $FUZZ_BUILD_DIR/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" fuzz
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-20}"
unity=(-DCMAKE_UNITY_BUILD=OFF)
if [ -n "${FUZZ_UNITY_BATCH:-}" ]; then
  unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE="$FUZZ_UNITY_BATCH")
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DDRIVE_FUZZ=ON -DDRIVE_BUILD_TESTS=OFF "${unity[@]}" >/dev/null

targets=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for source in "$root"/drive-core/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

# Only the fuzz targets: the rest of the tree (the desktop program among it)
# is not built with the fuzzing instrumentation. No build may warn, this one
# (clang's) included.
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" 2>&1 | tee "$build/build.log"
if grep -q "warning:" "$build/build.log"; then
  grep "warning:" "$build/build.log" >&2
  echo "the fuzz build warns (its log: $build/build.log)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/drive-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=()
for name in "${targets[@]}"; do
  corpus="$work/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds="$root/drive-core/fuzz/corpus/$name"
  if [ -d "$seeds" ]; then cp -R "$seeds"/. "$corpus"/; fi

  echo "== $name: ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" 2>"$work/$name.log"; then
    failed+=("$name")
    tail -n 60 "$work/$name.log"
    echo "== $name FAILED; inputs kept in $artifacts"
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done )' "$work/$name.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "all fuzz targets ran clean"
