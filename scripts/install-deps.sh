#!/usr/bin/env bash
# Installs every Debian 12 package that the build and the tests need.
# Idempotent: packages already present are left alone and nothing is
# downloaded when all of them are installed.
set -euo pipefail

packages=(
  # build; lld links the instrumented test builds
  build-essential cmake ninja-build pkg-config lld
  # libraries of the core
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev libsecret-1-dev libasio-dev
  # the self-updater: signatures, packages; minisign cross-checks them in tests
  libsodium-dev libarchive-dev minisign
  # SQL Server client: unixODBC with the FreeTDS ODBC driver
  unixodbc-dev tdsodbc
  # tests: framework, fake cloud service, real Secret Service
  libgtest-dev libgmock-dev libcpp-httplib-dev libpugixml-dev
  gnome-keyring dbus dbus-x11 openssl ca-certificates
  # fuzzing (scripts/fuzz.sh): clang with libFuzzer
  clang-19 libclang-rt-19-dev
  # tests: real WebDAV and HTTP clients against our server
  litmus cadaver curl
  # the "net" stand-in (tools/net): GVfs with its WebDAV backend and FUSE
  # daemon; its helper tools/net-gvfs.c is built against GIO
  gvfs gvfs-backends gvfs-fuse fuse3 libglib2.0-dev
  # the desktop shell: window and page, tray, notifications, embedded files
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libnotify-dev zlib1g-dev
  # tests: the page in Chromium (driven by playwright-core from npm) and the
  # desktop program under a virtual display with a notification daemon
  chromium xvfb xauth python3-dbusmock
  # tests: the program itself driven through its page by the engine's
  # WebDriver; its window seen through Xlib
  webkit2gtk-driver libx11-dev
  # tests: reading our DXF drawings back, under a comma-decimal locale
  # compiled from the locale sources
  libdxflib-dev locales
)
# Node.js with npm runs the page tests and checks the API URL rules against
# its WHATWG URL parser; a machine that already has both (for
# instance from another Node.js distribution) keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The npm packages of the page tests, pinned by their package-lock.json;
# installed again only when the lock file changed.
install_page_test_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/app/tests/page"
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_page_test_packages
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
else
  sudo=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
install_page_test_packages
