#!/usr/bin/env bash
# Runs the shell's end-to-end test inside a private GVfs session with a real
# Secret Service on the same bus:
#   run_shell_e2e.sh TEST_BINARY TOOLS_DIR KEYRING_SCRIPT GVFS_SCRIPT
set -euo pipefail
test_binary=$1
tools=$(cd "$2" && pwd)
keyring=$3
gvfs=$4
export CORVANE_TOOLS_DIR="$tools"
export WITH_KEYRING_BUS=current
exec timeout -k 5 "${SHELL_E2E_TIMEOUT:-170}" "$gvfs" "$keyring" "$test_binary"
