#!/usr/bin/env bash
# Writes a PNG of every screen and state of the window's page into
# build/screenshots (or the folder given): chromium/ as Chromium renders it,
# webkit/ as the program's own window (WebKitGTK) does. The window's stand-in
# (page_host) is built in build/test (or $BUILD_DIR) first; without a display
# the pictures are taken on a virtual one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$root/build/screenshots}"
build="${BUILD_DIR:-$root/build/test}"
"$root/scripts/install-deps.sh" test
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja
fi
cmake --build "$build" --target page_host
export PAGE_HOST="$build/app/tests/page_host"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
export LSAN_OPTIONS="suppressions=$root/app/tests/desktop-lsan.supp"
export UBSAN_OPTIONS="suppressions=$root/app/tests/desktop-ubsan.supp:print_stacktrace=1"
if [ -n "${DISPLAY:-}" ]; then
  node "$root/app/tests/page/screenshots.js" "$out"
else
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node "$root/app/tests/page/screenshots.js" "$out"
fi
