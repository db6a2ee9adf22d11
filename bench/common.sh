# Shared steps of the benchmark scripts; sourced, never run. Expects $root
# (the source tree) and $build (the optimised build folder) to be set.

# bench_install_packages PACKAGE...: installs the Debian packages that are
# missing (with sudo when not root). A machine with any nginx package keeps
# it in place of nginx-light.
bench_install_packages() {
  local p missing=()
  for p in "$@"; do
    [ "$p" = nginx-light ] && command -v nginx >/dev/null && continue
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# bench_build TARGET...: configures $build optimised with the benchmarks and
# builds the targets.
bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDRIVE_BUILD_TESTS=OFF -DDRIVE_BENCH=ON
  cmake --build "$build" -j "$(nproc)" ${1:+--target "$@"}
}

# bench_counting FILE: sets the array COUNTED to the words that run a
# program with its flushes, and its children's, counted into FILE by
# bench/sync_counter.cpp: "${COUNTED[@]}" PROGRAM ARGS... (env execs the
# program, so $! of a background run is the program's own pid). Without the
# counter library it runs the program uncounted.
bench_counting() {
  local shim="$build/bench/libbench_sync_counter.so"
  if [ -f "$shim" ]; then
    COUNTED=(env "LD_PRELOAD=$shim${LD_PRELOAD:+ $LD_PRELOAD}" "BENCH_SYNC_COUNTER=$1")
  else
    COUNTED=(env)
  fi
}

# bench_syncs FILE: the counts so far into FILE as "F:W:S": flushes
# (fsync, fdatasync, syncfs, sync), sync_file_range calls that waited for
# the write-out and those that only started it; "n/a" when nothing counts
# into it. The layout is bench/sync_counter_layout.hpp's.
bench_syncs() {
  [ -f "$build/bench/libbench_sync_counter.so" ] || { echo n/a; return 0; }
  [ -s "$1" ] || { echo 0:0:0; return 0; }
  od -An -v -t u8 -N 40 "$1" | tr -s ' \n' ' ' | awk '{ printf "%d:%d:%d\n", $1 + $2 + $3, $4, $5 }'
}

# bench_sync_delta BEFORE AFTER [DIVISOR]: the counts between two readings
# of bench_syncs (per DIVISOR, one decimal), as "F" or
# "F (+W waited, +S started)" when sync_file_range was called; or n/a.
bench_sync_delta() {
  case "$1$2" in *n/a*) echo n/a; return 0 ;; esac
  awk -v a="$1" -v b="$2" -v d="${3:-1}" 'BEGIN {
    split(a, x, ":"); split(b, y, ":")
    f = d == 1 ? "%d" : "%.1f"
    text = sprintf(f, (y[1] - x[1]) / d)
    if (y[2] != x[2] || y[3] != x[3])
      text = text sprintf(" (+" f " waited, +" f " started)", (y[2] - x[2]) / d, (y[3] - x[3]) / d)
    print text
  }'
}
