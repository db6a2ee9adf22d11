#!/usr/bin/env bash
# A mount the way the program makes it, end to end on Linux: the program's
# own mount code (webdav_test_server --mount) starts the server over the real
# engine and a fake cloud drive and maps it with the "net" and "cmdkey"
# stand-ins through a real, private GVfs (with-gvfs.sh); the drive is then
# used through gio, and the unmount removes the mapping again.
#
#   run_mount_e2e.sh SERVER TOOLS_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  server=$(cd "$(dirname "${1:?usage: run_mount_e2e.sh SERVER TOOLS_DIR}")" && pwd)/$(basename "$1")
  tools=$(cd "${2:?usage: run_mount_e2e.sh SERVER TOOLS_DIR}" && pwd)
  exec timeout -k 5 "${MOUNT_E2E_TIMEOUT:-180}" "$here/with-gvfs.sh" "$0" --inner "$server" "$tools"
fi
server=$2
tools=$3
work=$WITH_GVFS_DIR/mount-e2e
mkdir -p "$work"
export CORVANE_NET_STATE="$WITH_GVFS_DIR/net-state"
failed=0
ok() { echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; [ $# -lt 2 ] || printf '    %s\n' "${@:2}"; }
check() { local name=$1; shift; if "$@"; then ok "$name"; else not_ok "$name" "failed: $*"; fi; }

. "$here/test_server_exit.sh"
server_pid=
scanner=
finish() {
  local rc=$?
  if [ -n "$scanner" ]; then stop_scan; fi
  exec 7>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    test_server_ended "$server_pid" "$work/server.log" || rc=1
  fi
  exit "$rc"
}
trap finish EXIT

# Every 32-hex-digit word that stands in any process's command line while
# the program mounts and while it unmounts (not while this script itself
# uses the drive): the mount token must never be one, since every local user
# can read /proc/*/cmdline. A marker process shows that the scan sees a
# short-lived command.
start_scan() {
  rm -f "$work/scan-stop"
  (
    while [ -d "$work" ] && [ ! -e "$work/scan-stop" ]; do
      grep -ahoE '[0-9a-f]{32}' /proc/[0-9]*/cmdline 2>/dev/null || true
    done | sort -u >>"$work/cmdline-words"
  ) 7>&- 8<&- &  # never holding the server's standard input open
  scanner=$!
}
stop_scan() {
  touch "$work/scan-stop"
  wait "$scanner" 2>/dev/null || true
  scanner=
}
start_scan
marker=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
bash -c 'sleep 0.5; :' "$marker"

mkfifo "$work/to-server" "$work/from-server"
"$server" --seed --mount R: --tools "$tools" <"$work/to-server" >"$work/from-server" 2>"$work/server.log" &
server_pid=$!
exec 7>"$work/to-server"
exec 8<"$work/from-server"

line=
read -r -t 45 -u 8 line || true
if [[ $line != "MOUNTED R: "* ]]; then
  echo "the mount did not succeed: $line" >&2
  sed 's/^/    /' "$work/server.log" >&2
  exit 1
fi
stop_scan
ok "the program's mount code mapped R:"
port=${line##* }

listing=$(timeout 20 "$tools/net" use </dev/null)
unc=$(awk '$2 == "R:" { print $3 }' <<<"$listing")
check "net use lists R: at the server's port" test -n "$unc"
check "the mapping points at the server" grep -q "@$port\\\\drive\\\\" <<<"$unc"
# \\127.0.0.1@{port}\drive\{token} -> drive/{token}
path=$(sed -e 's/^\\\\[^\\]*\\//' -e 's/\\/\//g' <<<"$unc")
url="dav://127.0.0.1:$port/$path"

# GVfs's mount, which the file manager shows as the drive, is the drive's
# own folder and lists its entries (not the server's root above it).
root=$(timeout 10 gio mount -l </dev/null | sed -n "s|^ *Mount([0-9]*): .* -> \(dav://127\.0\.0\.1:$port/.*\)\$|\1|p")
check "GVfs mounted the drive's own folder" test "${root%/}" = "$url"
names=$(timeout 20 gio list "$root" </dev/null | sort | tr '\n' '|')
check "the mount's root lists the drive's entries" test "$names" = "Empty folder|Projects|Welcome.txt|"
names=$(timeout 20 gio list "$url/" </dev/null | sort | tr '\n' '|')
check "gio lists the drive's own folder" test "$names" = "Empty folder|Projects|Welcome.txt|"
check "gio reads a file" test "$(timeout 20 gio cat "$url/Welcome.txt" </dev/null)" = "Hello from the fake drive."
printf 'written through the mapping\n' >"$work/note.txt"
timeout 20 gio copy "$work/note.txt" "$url/Projects/note.txt" </dev/null
echo state >&7
state=
while read -r -t 10 -u 8 line && [ "$line" != END ]; do state+="$line"$'\n'; done
check "the copy reached the cloud drive" grep -q "^f Projects/note.txt " <<<"$state"
check "the mount log recorded the mount" grep -q "MOUNTED ok at R:" "$HOME/.zellow/mount.log"

start_scan
exec 7>&-  # standard input ends: the program unmounts
line=
read -r -t 30 -u 8 line || true
stop_scan
check "the unmount succeeded" test "$line" = "UNMOUNTED ok"
check "the program ended cleanly" test_server_ended "$server_pid" "$work/server.log"
server_pid=
token=${path##*/}
check "the scan saw a short-lived command line" grep -qx "$marker" "$work/cmdline-words"
check "no command line held the mount token" test -n "$token" -a -z "$(grep -x -- "$token" "$work/cmdline-words")"
listing=$(timeout 20 "$tools/net" use </dev/null)
check "net use no longer lists R:" test -z "$(awk '$2 == "R:"' <<<"$listing")"
check "the port refuses connections" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$port/" || true)" = 000

[ "$failed" -eq 0 ]
