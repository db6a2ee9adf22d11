#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with the sanitizers
# and runs every test; then builds the tests where threads meet once more
# with ThreadSanitizer and runs them. Meanwhile it compiles the program as
# the Run command (scripts/run.sh) does. A compiler or linker warning in
# any of these builds fails the run, and so does a source file that the
# formatter would change (scripts/check-format.sh). Usage: scripts/test.sh [extra ctest
# arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build/test}"
tsan_build="${TSAN_BUILD_DIR:-$root/build/tsan}"
release_build="${RELEASE_CHECK_BUILD_DIR:-$root/build/release-check}"

# The test programs that also run under ThreadSanitizer. Add a program here
# to have it run; those in tsan_keyring_tests run with a Secret Service.
tsan_tests=(
  sync_status_test sync_operations_test sync_refresh_test sync_offline_test sync_pin_scan_test
  cache_content_records_test http_client_send_test http_client_limits_test http_client_connections_test
  fake_cloud_test api_client_test api_download_bound_test sync_read_back_test
  cache_damage_test cache_owner_test sync_cache_damage_test
  webdav_server_test webdav_server_limits_test webdav_stress_test webdav_pinned_edits_test mount_test
  app_runtime_test app_tray_model_test app_api_url_test app_single_instance_test
)
tsan_keyring_tests=(
  app_commands_test app_settings_commands_test app_update_commands_test app_connector_loops_test
  app_status_test app_tray_test app_sign_in_test app_sign_out_test app_drive_commands_test
  app_mount_tasks_test
)

# Both instrumented builds compile each target's sources in batches of 16
# per translation unit (CMake's unity build): the sources share their
# headers (nlohmann/json, fmt, spdlog, Asio, GoogleTest), whose parsing and
# instantiation is most of a file's compile time, so a clean build takes
# well under half the CPU time. Sanitizer reports keep each source's own
# file and line. Names with internal linkage must therefore stay unique
# within a target's sources. The fuzz build (the fuzz_smoke test) follows.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

# Each phase reports its wall and CPU time (user + sys of its processes),
# so the cost of a run can be read off its log.
TIMEFORMAT="== %R s wall, %U s user, %S s sys"
phase() { echo "== $1"; }

# no_warnings NAME LOG: fails, showing them, when the build's log holds a
# warning. Each build here starts clean in CI, so its log shows every
# source it compiled.
no_warnings() {
  if grep -q "warning:" "$2"; then
    grep -A 8 "warning:" "$2" | head -n 200
    echo "FAILED: the $1 warns (its log: $2)" >&2
    return 1
  fi
}

phase "installing packages"
time "$root/scripts/install-deps.sh" test

# The tree follows its formatter's configuration (.clang-format): a source
# file that it would change fails the run before anything is built.
phase "formatting"
"$root/scripts/check-format.sh"
# The CI builds keep line tables only (-g1): sanitizer reports still give the
# file and line of every frame, and the builds leave out what only a
# debugger reads, a sixth of the compile time. A developer's build keeps -g.
ci_debug=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRIVE_SANITIZE=ON "${unity[@]}" "${ci_debug[@]}"
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDRIVE_TSAN=ON "${unity[@]}"
# The Run command's optimised build: GCC's checks that run after inlining
# (-Wmismatched-new-delete, -Wmaybe-uninitialized, ...) see other code at
# -O2 than in the instrumented builds, so it can warn where they do not.
# Its flags are scripts/run.sh's except -g, which changes no generated code
# (GCC guarantees it) and costs a third of the compile time; each source is
# a unit of its own, as there, since batches change what GCC inlines (a
# batched build misses warnings the Run command's build shows).
cmake -S "$root" -B "$release_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVE_BUILD_TESTS=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
phase "AddressSanitizer build"
time cmake --build "$build" -j "$(nproc)" 2>&1 | tee "$build/build.log"
no_warnings "AddressSanitizer build" "$build/build.log"

# The tests and the ThreadSanitizer build run side by side: many tests wait
# on browsers, virtual displays, GVfs and child processes, and the build
# takes the processor time they leave. The build runs at a lower priority so
# the tests get the processor first; its output goes to a log, shown when it
# fails.
tsan_build_log="$tsan_build/build.log"
phase "ThreadSanitizer build (in the background, $tsan_build_log)"
{ TIMEFORMAT="== ThreadSanitizer build: %R s wall, %U s user, %S s sys"
  time nice -n 10 cmake --build "$tsan_build" -j "$(nproc)" \
    --target "${tsan_tests[@]}" "${tsan_keyring_tests[@]}" >"$tsan_build_log" 2>&1
} 2>"$tsan_build/build.time" &
tsan_build_pid=$!
# The Run command's build takes only the processor time that the tests and
# the ThreadSanitizer build leave, through the ThreadSanitizer runs too; the
# run waits for it at its end.
release_build_log="$release_build/build.log"
phase "the Run command's build (in the background, $release_build_log)"
{ TIMEFORMAT="== the Run command's build: %R s wall, %U s user, %S s sys"
  time nice -n 19 cmake --build "$release_build" -j "$(nproc)" --target corvane-drive >"$release_build_log" 2>&1
} 2>"$release_build/build.time" &
release_build_pid=$!
# finish_release_build: waits for it; fails when it failed or warned.
finish_release_build() {
  local status=0
  wait "$release_build_pid" || status=$?
  cat "$release_build/build.time"
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$release_build_log"
    echo "FAILED: the Run command's build" >&2
    return 1
  fi
  no_warnings "Run command's build" "$release_build_log"
}

phase "tests"
ctest_status=0
time (cd "$build" && ctest --output-on-failure -j "$(nproc)" "$@") || ctest_status=$?
tsan_build_status=0
wait "$tsan_build_pid" || tsan_build_status=$?
cat "$tsan_build/build.time"
if [ "$tsan_build_status" -ne 0 ]; then
  tail -n 80 "$tsan_build_log"
  echo "FAILED: the ThreadSanitizer build" >&2
  finish_release_build || true
  exit 1
fi
if ! no_warnings "ThreadSanitizer build" "$tsan_build_log"; then
  finish_release_build || true
  exit 1
fi
if [ "$ctest_status" -ne 0 ]; then
  finish_release_build || true
  exit "$ctest_status"
fi

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/drive-core/tests/fixtures/tsan.supp ${TSAN_OPTIONS:-}"
keyring="$root/drive-core/tests/fixtures/with-keyring.sh"
# The programs run as many at a time as there are processors, each into a
# log of its own, shown in list order once all have ended.
run_tsan() {  # run_tsan NAME [WRAPPER]: its log, and its exit status in NAME.status
  local name=$1 program status=0
  program=$(find "$tsan_build" -type f -name "$name" -perm -u+x | head -n 1)
  (cd "$(dirname "$program")" && ${2:+"$2"} "$program" --gtest_brief=1) >"$tsan_build/$name.log" 2>&1 || status=$?
  echo "$status" >"$tsan_build/$name.status"
}
# The ThreadSanitizer programs running now (the Run command's build, still
# in the background, is not one of them).
tsan_running() { jobs -rp | grep -cvx "$release_build_pid" || true; }
start_tsan() {  # start_tsan NAME [WRAPPER]: starts it once a processor is free
  while [ "$(tsan_running)" -ge "$(nproc)" ]; do wait -n || true; done
  rm -f "$tsan_build/$1.status"
  run_tsan "$@" &
}
phase "ThreadSanitizer runs"
time {
  for name in "${tsan_tests[@]}"; do start_tsan "$name"; done
  for name in "${tsan_keyring_tests[@]}"; do start_tsan "$name" "$keyring"; done
  while [ "$(tsan_running)" -gt 0 ]; do wait -n || true; done
}
failed=()
for name in "${tsan_tests[@]}" "${tsan_keyring_tests[@]}"; do
  echo "== ThreadSanitizer: $name"
  cat "$tsan_build/$name.log"
  [ "$(cat "$tsan_build/$name.status" 2>/dev/null)" = 0 ] || failed+=("$name")
done
phase "the Run command's build"
release_build_status=0
time finish_release_build || release_build_status=$?
if [ ${#failed[@]} -ne 0 ]; then
  # Repeat the first report of each failure last, where a log's tail shows it.
  for name in "${failed[@]}"; do
    echo "== first report of $name"
    grep -m 1 -A 40 -E '^(WARNING: ThreadSanitizer|\[  FAILED  \]|.*Failure$)' "$tsan_build/$name.log" || tail -n 40 "$tsan_build/$name.log"
  done
  echo "FAILED under ThreadSanitizer: ${failed[*]}" >&2
  exit 1
fi
if [ "$release_build_status" -ne 0 ]; then
  exit 1
fi
