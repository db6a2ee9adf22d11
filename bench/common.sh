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
