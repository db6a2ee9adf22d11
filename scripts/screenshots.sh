#!/usr/bin/env bash
# Writes a PNG of every screen and state of the window's page into
# build/screenshots (or the folder given), rendered by Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="${1:-$root/build/screenshots}"
"$root/scripts/install-deps.sh"
node "$root/app/tests/page/screenshots.js" "$out"
