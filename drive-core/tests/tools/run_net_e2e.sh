#!/usr/bin/env bash
# The Linux "net" and "cmdkey" stand-ins end to end: they map
# webdav_test_server (the real engine over a fake cloud drive) through a
# real, private GVfs (see with-gvfs.sh), and files are then read and changed
# through gio and through GVfs's FUSE folder; every effect is checked in the
# fake drive's own state and over plain HTTP.
#
#   run_net_e2e.sh SERVER TOOLS_DIR
#
# SERVER is webdav_test_server; TOOLS_DIR holds "net" and "cmdkey". The run
# is bounded by NET_E2E_TIMEOUT seconds (default 180). The FUSE part runs when
# /dev/fuse exists; NET_E2E_NO_FUSE=1 leaves it out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  server=${1:?usage: run_net_e2e.sh SERVER TOOLS_DIR}
  tools=${2:?usage: run_net_e2e.sh SERVER TOOLS_DIR}
  server=$(cd "$(dirname "$server")" && pwd)/$(basename "$server")
  tools=$(cd "$tools" && pwd)
  if [ "${NET_E2E_NO_FUSE:-}" = 1 ]; then export WITH_GVFS_NO_FUSE=1; fi
  exec timeout -k 5 "${NET_E2E_TIMEOUT:-180}" "$here/with-gvfs.sh" "$0" --inner "$server" "$tools"
fi
server=$2
tools=$3

# --- harness ----------------------------------------------------------------

work=$WITH_GVFS_DIR/e2e
mkdir -p "$work"
passed=0
failed=0
started=$SECONDS

ok() { passed=$((passed + 1)); echo "ok - $1"; }
not_ok() {
  failed=$((failed + 1))
  echo "not ok - $1"
  shift
  local line
  for line in "$@"; do printf '    %s\n' "$line"; done
}

# run SECONDS CMD... : runs with empty stdin, or the file $feed; sets out,
# err, rc.
run() {
  local seconds=$1
  shift
  rc=0
  timeout -k 2 "$seconds" "$@" <"${feed:-/dev/null}" >"$work/out" 2>"$work/err" || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect NAME STATUS CMD... : the command exits with STATUS.
expect() {
  local name=$1 status=$2
  shift 2
  run 30 "$@"
  if [ "$rc" = "$status" ]; then
    ok "$name"
  else
    not_ok "$name" "command: $*" "exit $rc, wanted $status" "stdout: $out" "stderr: $err"
  fi
}

# check NAME CONDITION... : a shell test evaluated as given.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else not_ok "$name" "failed: $*"; fi
}

# eventually CMD... : true once the command is, polled for up to 5 s. Writes
# through FUSE reach the server after close() returns: gvfsd-fuse uploads
# when the kernel releases the file, which it does asynchronously.
eventually() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    [ $tries -ge 50 ] && return 1
    sleep 0.1
  done
}

contains() { [[ $1 == *"$2"* ]]; }
lacks() { [[ $1 != *"$2"* ]]; }

# What the mapping code decides from a listing: a trimmed line that begins
# with the mount point, or holds it between two blanks.
listed() {  # listed LISTING MOUNT
  local line
  while IFS= read -r line; do
    line="${line#"${line%%[![:space:]]*}"}"
    line="${line%"${line##*[![:space:]]}"}"
    if [[ $line == "$2"* || $line == *" $2 "* ]]; then return 0; fi
  done <<<"$1"
  return 1
}

# --- the server ----------------------------------------------------------------

. "$here/test_server_exit.sh"
server_pid=
finish() {
  local rc=$?
  if [ -n "$server_pid" ]; then
    exec 7>&- 2>/dev/null || true
    kill -TERM "$server_pid" 2>/dev/null || true
    test_server_ended "$server_pid" "$work/server.log" || rc=1
  fi
  exit "$rc"
}
trap finish EXIT

mkfifo "$work/to-server" "$work/from-server"
"$server" --seed <"$work/to-server" >"$work/from-server" 2>"$work/server.log" &
server_pid=$!
exec 7>"$work/to-server"
exec 8<"$work/from-server"
url=
if read -r -t 20 -u 8 line && [[ $line == "READY "* ]]; then url=${line#READY }; fi
if [ -z "$url" ]; then
  echo "webdav_test_server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
url=${url%/}                                   # http://127.0.0.1:PORT/drive/TOKEN
authority=${url#http://}
authority=${authority%%/*}
port=${authority##*:}
path=${url#http://"$authority"/}               # drive/TOKEN
token=${path##*/}
unc="\\\\127.0.0.1@$port\\${path//\//\\}"      # \\127.0.0.1@PORT\drive\TOKEN
drive="dav://127.0.0.1:$port/$path"
echo "server: $url"
echo "UNC path: $unc"

# The fake drive's nodes, one a line: "d PATH/" or "f PATH SIZE ETAG".
drive_state() {
  local line state=""
  echo state >&7
  while read -r -t 5 -u 8 line; do
    [ "$line" = END ] && break
    state+="$line"$'\n'
  done
  printf '%s' "$state"
}
has_file() {  # has_file PATH SIZE
  local state
  state=$'\n'$(drive_state)
  [[ $state == *$'\n'"f $1 $2 "* ]]
}
has_folder() {  # has_folder PATH
  local state
  state=$'\n'$(drive_state)$'\n'
  [[ $state == *$'\n'"d $1/"$'\n'* ]]
}
has_none() {  # has_none PATH
  local state
  state=$'\n'$(drive_state)$'\n'
  [[ $state != *$'\n'"f $1 "* && $state != *$'\n'"d $1/"$'\n'* ]]
}
http_get() { curl -sS --max-time 5 "$url/$1"; }

# Whether GVfs holds a mount of the server.
gvfs_mounted() { timeout 10 gio mount -l </dev/null 2>/dev/null | grep -q -- "-> dav://127.0.0.1:$port/"; }
gvfs_unmounted() { ! gvfs_mounted; }
not_listed() { ! listed "$@"; }

# --- the stand-ins -----------------------------------------------------------------

export PATH="$tools:$PATH"
export CORVANE_NET_STATE="$WITH_GVFS_DIR/net-state"
check "net and cmdkey are the stand-ins" test "$(command -v net)" = "$tools/net" -a "$(command -v cmdkey)" = "$tools/cmdkey"

expect "an empty listing succeeds" 0 net use
check "an empty listing says so" contains "$out" "There are no entries in the list."
expect "net start WebClient succeeds" 0 net start WebClient
expect "cmdkey /delete:127.0.0.1 succeeds" 0 cmdkey /delete:127.0.0.1
expect "net without arguments is a usage error" 1 net
check "the usage error shows the syntax" contains "$err" "NET USE"
expect "an unknown option is a usage error" 1 net use R: "$unc" /bogus
expect "a mapping without a path is a usage error" 1 net use R:
expect "a path on standard input that is not there is a usage error" 1 net use R: - /persistent:no
expect "net without its GVfs helper fails" 1 env CORVANE_NET_GVFS=/nonexistent/net-gvfs net use R: "$unc" /persistent:no
check "the failure names the helper" contains "$err" "net-gvfs is missing"
expect "cmdkey with an unknown option is a usage error" 1 cmdkey /list
expect "net without gio fails" 1 env CORVANE_NET_GIO=/nonexistent/gio net use R: "$unc" /persistent:no
check "the failure names gio" contains "$err" '"gio" command is missing'
expect "net start WebClient without gio fails" 1 env CORVANE_NET_GIO=/nonexistent/gio net start WebClient
expect "a path that is not a UNC path fails" 2 net use R: "http://127.0.0.1:$port/$path" /persistent:no
# Nothing listens on port 1 of the loopback address.
expect "a server that does not answer fails" 2 net use R: "\\\\127.0.0.1@1\\drive\\$token" /persistent:no
check "the failure carries the Windows text" contains "$err" "The network name cannot be found."
expect "unmapping what is not mapped fails" 2 net use R: /delete /y
check "the failure carries the Windows text" contains "$err" "The network connection could not be found."

# --- a drive letter ------------------------------------------------------------------

# The network path holds the drive's token: the program hands it over on
# standard input, never in the arguments.
printf '%s\n' "$unc" >"$work/unc"
feed="$work/unc" expect "net use R: - maps the drive read from standard input" 0 net use R: - /persistent:no
check "the mapping reports success" contains "$out" "The command completed successfully."
check "GVfs holds a mount of the server" gvfs_mounted
check "a drive letter creates nothing on disk" test ! -e R: -a ! -e "$HOME/R:"
expect "the listing succeeds" 0 net use
listing=$out
check "the listing shows R: as the mapping code reads it" listed "$listing" R:
check "the listing shows the drive's own folder" grep -qE "^OK +R: +\\\\\\\\127\\.0\\.0\\.1@$port\\\\drive\\\\$token\$" <<<"$listing"
check "the listing names the network" grep -qE '^ {48}Web Client Network$' <<<"$listing"
expect "mapping R: again fails" 2 net use R: "$unc" /persistent:no
check "the failure carries the Windows text" contains "$err" "The local device name is already in use."

# GVfs's mount, which the file manager shows, is the drive's own folder:
# the folders above it do not answer as collections, so GVfs does not climb.
expect "gio lists the mounts" 0 gio mount -l
check "GVfs mounted the drive's own folder" grep -qxE "Mount\([0-9]+\): .* -> $drive" <<<"$out"

# Through gio, at the drive's own location.
expect "gio lists the drive" 0 gio list "$drive"
check "the listing holds the seeded files" test "$(sort <<<"$out" | tr '\n' '|')" = "Empty folder|Projects|Welcome.txt|"
expect "gio reads a file" 0 gio cat "$drive/Welcome.txt"
check "the file's bytes are the drive's" test "$out" = "Hello from the fake drive."
printf 'copied in through gio\n' >"$work/in.txt"
expect "gio copies a file in" 0 gio copy "$work/in.txt" "$drive/Projects/in.txt"
check "the drive has the new file" has_file Projects/in.txt 22
check "the server serves its bytes" test "$(http_get Projects/in.txt)" = "copied in through gio"
expect "gio renames the file" 0 gio rename "$drive/Projects/in.txt" renamed.txt
check "the drive has the new name" has_file Projects/renamed.txt 22
check "the drive no longer has the old name" has_none Projects/in.txt
expect "gio makes a folder" 0 gio mkdir "$drive/Jobs"
check "the drive has the folder" has_folder Jobs
expect "gio moves the file into it" 0 gio move "$drive/Projects/renamed.txt" "$drive/Jobs/moved.txt"
check "the drive has the moved file" has_file Jobs/moved.txt 22
expect "gio deletes the file" 0 gio remove "$drive/Jobs/moved.txt"
check "the file is gone from the drive" has_none Jobs/moved.txt
expect "gio deletes the folder" 0 gio remove "$drive/Jobs"
check "the folder is gone from the drive" has_none Jobs

# Through GVfs's FUSE folder.
fuse=
if [ -e /dev/fuse ] && [ "${NET_E2E_NO_FUSE:-}" != 1 ]; then
  for _ in $(seq 50); do
    fuse=$(timeout 5 gio info "$drive" </dev/null 2>/dev/null | sed -n 's/^local path: //p')
    [ -n "$fuse" ] && break
    sleep 0.1
  done
  check "the drive has a FUSE folder under \$XDG_RUNTIME_DIR/gvfs" \
    test -n "$fuse" -a "${fuse#"$XDG_RUNTIME_DIR/gvfs/"}" != "$fuse"
  check "the FUSE folder is the mount's own, the drive's" test "$(dirname "$fuse")" = "$XDG_RUNTIME_DIR/gvfs"
  check "R: has its link to the FUSE folder" test "$(readlink "$XDG_RUNTIME_DIR/corvane-drive/R:")" = "$fuse"
fi
if [ -n "$fuse" ]; then
  expect "ls lists the FUSE folder" 0 ls -1 "$fuse"
  check "the FUSE listing holds the seeded files" test "$(tr '\n' '|' <<<"$out")" = "Empty folder|Projects|Welcome.txt|"
  expect "cat reads through FUSE" 0 cat "$fuse/Projects/Plan.txt"
  check "the bytes are the drive's" test "$out" = $'step one\nstep two'
  expect "cp copies a file in through FUSE" 0 cp "$work/in.txt" "$fuse/Projects/fuse.txt"
  check "the drive has the file" eventually has_file Projects/fuse.txt 22
  check "the server serves its bytes" test "$(http_get Projects/fuse.txt)" = "copied in through gio"
  expect "mv renames through FUSE" 0 mv "$fuse/Projects/fuse.txt" "$fuse/Projects/fuse-renamed.txt"
  check "the drive has the new name" eventually has_file Projects/fuse-renamed.txt 22
  check "the drive no longer has the old name" eventually has_none Projects/fuse.txt
  expect "mkdir makes a folder through FUSE" 0 mkdir "$fuse/Fuse jobs"
  check "the drive has the folder" eventually has_folder "Fuse jobs"
  expect "rm deletes through FUSE" 0 rm "$fuse/Projects/fuse-renamed.txt"
  check "the file is gone from the drive" eventually has_none Projects/fuse-renamed.txt
  expect "rmdir deletes a folder through FUSE" 0 rmdir "$fuse/Fuse jobs"
  check "the folder is gone from the drive" eventually has_none "Fuse jobs"
fi

# --- a folder mount point beside the drive letter --------------------------------------

folder="$HOME/Corvane Drive/Drive"
mkdir -p "$folder"                     # as the mapping code prepares it
expect "net use maps a folder mount point" 0 net use "$folder" "$unc" /persistent:no
if [ -n "$fuse" ]; then
  check "the folder became a link" test -L "$folder"
  check "the link points at the drive's own folder" test "$(readlink "$folder")" = "$fuse"
  expect "the drive's files show through the link" 0 cat "$folder/Welcome.txt"
  check "their bytes are the drive's" test "$out" = "Hello from the fake drive."
  printf 'written through the link\n' >"$work/link.txt"
  expect "a file is written through the link" 0 cp "$work/link.txt" "$folder/link.txt"
  check "the drive has it" eventually has_file link.txt 25
  expect "and removed through it" 0 rm "$folder/link.txt"
  check "the drive no longer has it" eventually has_none link.txt
else
  check "without FUSE the folder stays a folder" test -d "$folder" -a ! -L "$folder"
fi
expect "the listing succeeds" 0 net use
check "the listing shows the folder as the mapping code reads it" listed "$out" "$folder"
check "the listing still shows R:" listed "$out" R:

# Both mappings share GVfs's one mount of the server: removing one keeps the other.
expect "net use R: /delete /y unmaps R:" 0 net use R: /delete /y
expect "the listing succeeds" 0 net use
check "the listing no longer shows R:" not_listed "$out" R:
check "the listing still shows the folder" listed "$out" "$folder"
check "GVfs still holds the server's mount" gvfs_mounted
if [ -n "$fuse" ]; then
  expect "the folder mapping still works" 0 ls -1 "$folder/Projects"
  check "and lists the drive" contains "$out" Plan.txt
fi
check "R:'s link went with it" test ! -L "$XDG_RUNTIME_DIR/corvane-drive/R:"
expect "unmapping R: a second time fails" 2 net use R: /delete /y
expect "net use FOLDER /delete /y unmaps the folder" 0 net use "$folder" /delete /y
check "the empty folder is back in place of the link" test -d "$folder" -a ! -L "$folder"
check "the folder is empty" test -z "$(ls -A "$folder")"
check "GVfs no longer holds the server's mount" gvfs_unmounted
expect "the listing succeeds" 0 net use
check "the listing is empty" contains "$out" "There are no entries in the list."

touch "$folder/keep"
expect "a non-empty folder cannot become a mount point" 2 net use "$folder" "$unc" /persistent:no
check "its content is untouched" test -f "$folder/keep" -a ! -L "$folder"
rm -f "$folder/keep"

# --- mappings that end behind the stand-in's back ----------------------------------------

expect "R: is mapped again" 0 net use 'R:\' "$unc" /persistent:no
expect "GVfs's mount is taken away" 0 gio mount -u "$drive"
expect "the listing succeeds" 0 net use
check "the listing drops the mapping whose mount is gone" not_listed "$out" R:
expect "R: can be mapped once more" 0 net use R: "$unc" /persistent:no

# The server goes away while mapped, as when the program dies: the mapping is
# still listed (so the next mount finds and removes it) and can be removed.
exec 7>&-
test_server_ended "$server_pid" "$work/server.log" || not_ok "the server ended cleanly"
server_pid=
expect "the listing succeeds with the server gone" 0 net use
check "the listing still shows R:" listed "$out" R:
check "its status is Unavailable" grep -qE '^Unavailable +R: ' <<<"$out"
expect "the stale mapping is removed" 0 net use R: /delete /y
check "GVfs no longer holds the server's mount" gvfs_unmounted
check "R:'s link is gone" test ! -L "$XDG_RUNTIME_DIR/corvane-drive/R:"
expect "the listing succeeds" 0 net use
check "the listing is empty" contains "$out" "There are no entries in the list."

echo "net_standins_e2e: $passed passed, $failed failed ($((SECONDS - started)) s)"
if [ "$failed" -ne 0 ]; then
  echo "--- server log (tail) ---"
  tail -n 60 "$work/server.log"
  exit 1
fi
