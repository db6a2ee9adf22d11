#!/usr/bin/env bash
# Sets up a fresh Debian 12 desktop, builds Corvane Drive (optimised) and
# starts it. It installs only what building and running need: no test
# package, nothing from the npm registry. On a machine without a display it runs under a virtual one
# (xvfb-run), and without a D-Bus session inside its own (dbus-run-session),
# so the program still starts; a person sees it only on a real desktop.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build/run}"

"$root/scripts/install-deps.sh" run
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVE_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target corvane-drive
program="$build/app/corvane-drive"

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  set -- dbus-run-session -- "$program" "$@"
else
  set -- "$program" "$@"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  set -- xvfb-run -a "$@"
fi
exec "$@"
