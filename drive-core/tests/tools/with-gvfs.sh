#!/usr/bin/env bash
# Runs a command against a real, private GVfs:
#   with-gvfs.sh COMMAND [ARGS...]
#
# Everything lives in a fresh temporary folder: HOME, the XDG folders and a
# private XDG_RUNTIME_DIR (mode 0700), so the caller's own session, mounts and
# bookmarks are never touched and parallel runs never meet. The command runs
# inside a private session bus (dbus-run-session); gvfsd is started on demand
# by that bus the first time a GIO client asks for it, and gvfsd starts
# gvfsd-fuse on $XDG_RUNTIME_DIR/gvfs when FUSE can be used here. Works as root
# and without any desktop.
#
# Environment read:
#   WITH_GVFS_NO_FUSE=1   start gvfsd without its FUSE daemon
# Environment given to the command, besides the folders above:
#   WITH_GVFS_DIR         the temporary folder
#   GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1 (no udisks, MTP, … monitors)
#
# Afterwards every GVfs mount of the private session is unmounted, every
# process still connected to the private bus is stopped by its PID, the FUSE
# mount is taken down and the folder removed.
#
# Exit status: the command's, or 1 when the session could not be set up.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gio timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with-gvfs: $tool is missing (install gvfs, gvfs-backends, gvfs-fuse and dbus)" >&2
    exit 1
  fi
done
if [ ! -x /usr/libexec/gvfsd ]; then
  echo "with-gvfs: /usr/libexec/gvfsd is missing (install gvfs)" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/drive-gvfs.XXXXXX")

# True when something is still mounted at or below the folder.
mounted_below() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { found = 1 } END { exit !found }' /proc/mounts
}

cleanup() {
  # Inside the session each step has already run; this is the last net under
  # it (the session killed by a signal, say): never remove files through a
  # FUSE mount that is still up.
  if mounted_below "$root"; then
    awk -v dir="$root" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/mounts |
      while IFS= read -r mnt; do
        fusermount3 -u -z "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
      done
  fi
  if mounted_below "$root"; then
    echo "with-gvfs: $root is still mounted; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export WITH_GVFS_DIR="$root"
export GVFS_REMOTE_VOLUME_MONITOR_IGNORE=1
if [ "${WITH_GVFS_NO_FUSE:-}" = 1 ]; then
  export GVFS_DISABLE_FUSE=1
fi
# Nothing may reach a desktop or an outer session.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
  GIO_USE_VFS GIO_USE_VOLUME_MONITOR || true

set +e
dbus-run-session -- bash -c '
  set -u

  bus_call() {
    timeout 5 dbus-send --session --print-reply=literal --reply-timeout=2000 \
      --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@" 2>/dev/null
  }

  # The PIDs of every process connected to this private bus: gvfsd, its
  # backends, gvfsd-fuse, gvfsd-metadata. None of them can belong to anyone
  # else, since the bus was made for this run.
  session_pids() {
    local name pid
    for name in $(bus_call org.freedesktop.DBus.ListNames | tr -s " " "\n" | grep "^:"); do
      pid=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" |
              awk "{ print \$NF }")
      case $pid in
        "" | *[!0-9]*) ;;
        "$$") ;;
        *) echo "$pid" ;;
      esac
    done | sort -u
  }

  teardown() {
    local uri pids pid tries
    # Unmount what the command left mounted, each bounded.
    if [ -n "$(bus_call org.freedesktop.DBus.NameHasOwner string:org.gtk.vfs.Daemon | grep true)" ]; then
      timeout 10 gio mount -l 2>/dev/null </dev/null |
        sed -n "s/^Mount([0-9]*): .* -> \(.*\)\$/\1/p" |
        while IFS= read -r uri; do
          timeout 10 gio mount -u "$uri" </dev/null >/dev/null 2>&1 || true
        done
    fi
    pids=$(session_pids)
    if [ -n "$pids" ]; then
      kill -TERM $pids 2>/dev/null
      tries=0
      while [ $tries -lt 30 ]; do
        alive=
        for pid in $pids; do
          if kill -0 "$pid" 2>/dev/null; then alive=1; fi
        done
        [ -z "$alive" ] && break
        tries=$((tries + 1))
        sleep 0.1
      done
      kill -KILL $pids 2>/dev/null
    fi
    # gvfsd-fuse unmounts on its way out; make sure nothing stays behind.
    if awk -v dir="$XDG_RUNTIME_DIR/gvfs" "\$2 == dir { found = 1 } END { exit !found }" /proc/mounts; then
      fusermount3 -u -z "$XDG_RUNTIME_DIR/gvfs" 2>/dev/null || umount -l "$XDG_RUNTIME_DIR/gvfs" 2>/dev/null
    fi
    return 0
  }
  trap teardown EXIT
  trap "exit 129" HUP
  trap "exit 130" INT
  trap "exit 143" TERM

  "$@"
' with-gvfs "$@"
status=$?
set -e
exit $status
