#!/usr/bin/env bash
# Installs the Debian 12 packages that one of the commands needs:
#
#   scripts/install-deps.sh run     building and running the program
#                                   (scripts/run.sh)
#   scripts/install-deps.sh fuzz    that and clang with libFuzzer
#                                   (scripts/fuzz.sh)
#   scripts/install-deps.sh bench   that and what the benchmarks are built
#                                   with (scripts/bench.sh; each benchmark
#                                   installs its peers itself)
#   scripts/install-deps.sh test    everything: the tests, the fuzz build,
#                                   the benchmarks' build and the page
#                                   tests' npm packages (scripts/test.sh,
#                                   scripts/screenshots.sh)
#
# Only "test" reaches the npm registry. Idempotent: packages already present
# are left alone and nothing is downloaded when all of them are installed.
set -euo pipefail

usage() { echo "usage: $0 run|test|bench|fuzz" >&2; exit 2; }
[ $# -eq 1 ] || usage
mode=$1

# Building and running the program.
run_packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries of the core
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libsecret-1-dev libasio-dev ca-certificates
  # the self-updater: signatures, packages
  libsodium-dev libarchive-dev
  # SQL Server client: unixODBC with the FreeTDS ODBC driver
  unixodbc-dev tdsodbc
  # the credential store: the Secret Service
  gnome-keyring
  # the "net" stand-in (tools/net): GVfs with its WebDAV backend and FUSE
  # daemon; its helper tools/net-gvfs.c is built against GIO
  gvfs gvfs-backends gvfs-fuse fuse3 libglib2.0-dev
  # the desktop shell: window and page, tray, notifications, the display's
  # loss seen through Xlib, embedded files
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libnotify-dev libx11-dev zlib1g-dev
  # scripts/run.sh on a machine without a display or session bus: a virtual
  # display (xvfb-run) and a session bus of its own (dbus-run-session)
  xvfb xauth dbus
)
# The libFuzzer build (scripts/fuzz.sh).
fuzz_packages=(clang-19 libclang-rt-19-dev)
# The benchmarks' build, and the tests': the fake cloud service's HTTP library.
bench_packages=(libcpp-httplib-dev)
# The tests, beside the fuzz and benchmark builds that they build too.
test_packages=(
  # lld links the instrumented test builds
  lld
  # the formatter the tree follows (.clang-format), checked by the tests
  clang-format
  # the test framework; pugixml reads our XML back
  libgtest-dev libgmock-dev libpugixml-dev
  # tools of the test machine: dbus-launch (dbus-x11), the openssl command
  dbus-x11 openssl
  # the update signatures cross-checked with minisign
  minisign
  # real WebDAV and HTTP clients against our server
  litmus cadaver curl
  # the page in Chromium (driven by playwright-core from npm) and the
  # desktop program under a virtual display with a notification daemon
  chromium python3-dbusmock
  # the program itself driven through its page by the engine's WebDriver
  webkit2gtk-driver
  # reading our DXF drawings back, under a comma-decimal locale compiled
  # from the locale sources
  libdxflib-dev locales
)

packages=("${run_packages[@]}")
case "$mode" in
  run) ;;
  fuzz) packages+=("${fuzz_packages[@]}") ;;
  bench) packages+=("${bench_packages[@]}") ;;
  test)
    packages+=("${fuzz_packages[@]}" "${bench_packages[@]}" "${test_packages[@]}")
    # Node.js with npm runs the page tests and checks the API URL rules
    # against its WHATWG URL parser; a machine that already has both (for
    # instance from another Node.js distribution) keeps them.
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
      packages+=(nodejs npm)
    fi
    ;;
  *) usage ;;
esac

# One query for all of them (a query per package takes seconds on a busy
# machine, and scripts/fuzz.sh runs this in every test run).
installed=" $(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null |
  awk -F '\t' '$2 == "install ok installed" { printf "%s ", $1 }' || true)"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  else
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages of the page tests, pinned by their package-lock.json;
# installed again only when the lock file changed.
if [ "$mode" = test ]; then
  dir="$(cd "$(dirname "$0")/.." && pwd)/app/tests/page"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
  fi
fi
