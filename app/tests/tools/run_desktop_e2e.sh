#!/usr/bin/env bash
# Runs the program's end-to-end test inside a private GVfs session with a
# real Secret Service on the same bus, under a virtual display:
#   run_desktop_e2e.sh TEST_BINARY KEYRING_SCRIPT GVFS_SCRIPT
set -euo pipefail
test_binary=$1
keyring=$2
gvfs=$3
export WITH_KEYRING_BUS=current
exec timeout -k 5 "${DESKTOP_E2E_TIMEOUT:-280}" "$gvfs" "$keyring" \
  xvfb-run -a -s "-screen 0 1024x768x24" "$test_binary"
