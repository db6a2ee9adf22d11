#!/usr/bin/env bash
# Edits in a pinned folder through GVfs's FUSE folder, the way a person and
# their programs make them, end to end: the program's mount code maps the
# server over the real engine and a fake cloud drive (webdav_test_server
# --mount) through a real, private GVfs with its FUSE daemon (with-gvfs.sh);
# a folder is pinned, and a file in it is written, edited in place twice
# with `sed -i`, saved the way office programs save (a new file renamed over
# the document), changed by someone else at the service, and read back
# offline. After every step the service must hold what was written, and a
# read through the drive must give it back.
#
#   run_pinned_edits_e2e.sh SERVER TOOLS_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  server=$(cd "$(dirname "${1:?usage: run_pinned_edits_e2e.sh SERVER TOOLS_DIR}")" && pwd)/$(basename "$1")
  tools=$(cd "${2:?usage: run_pinned_edits_e2e.sh SERVER TOOLS_DIR}" && pwd)
  exec timeout -k 5 "${PINNED_EDITS_E2E_TIMEOUT:-240}" "$here/with-gvfs.sh" "$0" --inner "$server" "$tools"
fi
server=$2
tools=$3
work=$WITH_GVFS_DIR/pinned-edits
mkdir -p "$work"
export CORVANE_NET_STATE="$WITH_GVFS_DIR/net-state"
failed=0
ok() { echo "ok - $1"; }
not_ok() { failed=$((failed + 1)); echo "not ok - $1"; [ $# -lt 2 ] || printf '    %s\n' "${@:2}"; }

. "$here/test_server_exit.sh"
server_pid=
finish() {
  local rc=$?
  exec 7>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    test_server_ended "$server_pid" "$work/server.log" || rc=1
  fi
  exit "$rc"
}
trap finish EXIT

mkfifo "$work/to-server" "$work/from-server"
"$server" --seed --mount R: --tools "$tools" <"$work/to-server" >"$work/from-server" 2>"$work/server.log" &
server_pid=$!
exec 7>"$work/to-server"
exec 8<"$work/from-server"

# ask COMMAND: one command to the server, its one-line answer on stdout.
ask() {
  local answer=
  echo "$1" >&7
  read -r -t 60 -u 8 answer || true
  printf '%s' "$answer"
}
# at_service PATH: the service's bytes of the file, as hex ("none" when absent).
at_service() { local a; a=$(ask "cat $1"); printf '%s' "${a#CONTENT }"; }
hex() { od -An -v -tx1 | tr -d ' \n'; }

line=
read -r -t 45 -u 8 line || true
if [[ $line != "MOUNTED R: "* ]]; then
  echo "the mount did not succeed: $line" >&2
  sed 's/^/    /' "$work/server.log" >&2
  exit 1
fi
port=${line##* }

# GVfs's FUSE folder of the drive (the file manager's sidebar opens it).
fuse=
for _ in $(seq 100); do
  fuse=$(find "$XDG_RUNTIME_DIR/gvfs" -maxdepth 1 -name "dav:host=127.0.0.1,port=$port,*" 2>/dev/null | head -n 1)
  [ -n "$fuse" ] && break
  sleep 0.1
done
if [ -z "$fuse" ]; then
  echo "no FUSE folder of the drive under $XDG_RUNTIME_DIR/gvfs (is gvfs-fuse installed?)" >&2
  exit 1
fi
ok "GVfs shows the drive as a folder"

answer=$(ask "pin Projects")
if [ "$answer" != "PINNED ok" ]; then
  not_ok "Projects is pinned" "$answer"
  exit 1
fi
ok "Projects is pinned"

# step NAME PATH EXPECTED: the service holds EXPECTED at PATH, and a read of
# the file through the drive gives it back.
step() {
  local name=$1 path=$2 expected=$3 want read_back
  want=$(printf '%s' "$expected" | hex)
  if [ "$(at_service "$path")" = "$want" ]; then
    ok "$name: the service holds it"
  else
    not_ok "$name: the service holds it" "wanted $want" "holds  $(at_service "$path")"
  fi
  read_back=$(timeout 20 cat "$fuse/$path" </dev/null | hex)
  if [ "$read_back" = "$want" ]; then
    ok "$name: the drive reads it back"
  else
    not_ok "$name: the drive reads it back" "wanted $want" "read   $read_back"
  fi
}

file="$fuse/Projects/sizes.txt"
printf 'a: 1\nb: 2\n' >"$file"
step "a new file" Projects/sizes.txt $'a: 1\nb: 2\n'
timeout 20 sed -i s/1/one/ "$file"
step "the first edit in place" Projects/sizes.txt $'a: one\nb: 2\n'
timeout 20 sed -i s/2/two/ "$file"
step "the second edit in place" Projects/sizes.txt $'a: one\nb: two\n'

# An office program's save: the new version under a new name beside the
# document, then renamed over it; once under an ordinary name and once
# under a name the drive keeps local (an office program's "~WRL" file).
printf 'version 2\n' >"$fuse/Projects/Plan.txt.new"
timeout 20 mv "$fuse/Projects/Plan.txt.new" "$fuse/Projects/Plan.txt"
step "a save by renaming a new file over the document" Projects/Plan.txt $'version 2\n'
printf 'version 3\n' >"$fuse/Projects/~WRL0001.tmp"
timeout 20 mv "$fuse/Projects/~WRL0001.tmp" "$fuse/Projects/Plan.txt"
step "a save by renaming a local-only file over the document" Projects/Plan.txt $'version 3\n'

# Someone else changes the file at the service: a read through the drive
# gives their version, not the stored one.
answer=$(ask "put $(printf 'a: colleague\n' | hex) Projects/sizes.txt")
[ "$answer" = "PUT ok" ] || not_ok "the colleague's change" "$answer"
want=$(printf 'a: colleague\n' | hex)
read_back=
for _ in $(seq 50); do  # GVfs may answer from its own short-lived cache first
  read_back=$(timeout 20 cat "$file" </dev/null | hex)
  [ "$read_back" = "$want" ] && break
  sleep 0.2
done
if [ "$read_back" = "$want" ]; then
  ok "a change made at the service reads back through the drive"
else
  not_ok "a change made at the service reads back through the drive" "wanted $want" "read   $read_back"
fi

# Offline, the pinned folder still gives back what was written last.
[ "$(ask offline)" = "OFFLINE ok" ] || not_ok "the drive goes offline"
read_back=$(timeout 20 cat "$fuse/Projects/Plan.txt" </dev/null | hex)
if [ "$read_back" = "$(printf 'version 3\n' | hex)" ]; then
  ok "offline, the saved document reads back"
else
  not_ok "offline, the saved document reads back" "read $read_back"
fi

exec 7>&-  # standard input ends: the program unmounts
line=
read -r -t 30 -u 8 line || true
if [ "$line" = "UNMOUNTED ok" ]; then ok "the unmount succeeded"; else not_ok "the unmount succeeded" "$line"; fi
if test_server_ended "$server_pid" "$work/server.log"; then ok "the server ended cleanly"; else not_ok "the server ended cleanly"; fi
server_pid=

[ "$failed" -eq 0 ]
