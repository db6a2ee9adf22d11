#!/usr/bin/env bash
# The self-updater installing a 100 MB package against the same work done by
# public tools, both from one nginx serving the files over loopback HTTPS:
#   ours: check the manifest, download the package, verify its signature
#         (timed together; median of 3), then install it (timed apart);
#         peak resident memory over the idle process;
#   peer: curl downloading the same package, then `minisign -V` (median of 3).
# Prints both, the ratio ours / peer and the goals (ratio at most 1.3, memory
# growth below 16 MiB), and the flushes of each side (bench/sync_counter.cpp).
# Not a test; not run by CI.
#
#   bench/update_bench.sh [BUILD_DIR]     (default build/bench; built when missing)
# Environment: BENCH_TMP (default /var/tmp) holds the ~400 MB work folder;
# KEEP=1 keeps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/bench}"
bench="$build/bench/update_bench"

# --- install step: the server and the peer tools ------------------------------
. "$root/bench/common.sh"
bench_install_packages nginx-light curl minisign openssl
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

[ -x "$bench" ] || bench_build update_bench

work=$(mktemp -d "${BENCH_TMP:-/var/tmp}/update-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [ "${KEEP:-0}" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "update_bench: $*" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f", b - a }'; }

free_port() {
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return 0; fi
  done
  fail "no free port"
}

# --- the release: a program folder with 100 MB of random bytes, signed -------
echo "building a 100 MB package..."
site="$work/site"
tree="$work/tree"
mkdir -p "$site" "$tree/share"
: >"$tree/.corvane-drive-install"
printf '#!/bin/sh\necho 1.0.22\n' >"$tree/corvane-drive"
chmod 0755 "$tree/corvane-drive"
head -c 100000000 /dev/urandom >"$tree/share/payload.bin"
tar -C "$tree" -cf - . | gzip -1 >"$site/package.tar.gz"
size=$(stat -c %s "$site/package.tar.gz")
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -S -s "$work/release.key" -m "$site/package.tar.gz" -x "$site/package.tar.gz.minisig" >/dev/null
base64 -w0 "$work/release.pub" >"$work/pubkey.setting"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

port=$(free_port)
origin="https://127.0.0.1:$port"
cat >"$site/latest.json" <<EOF2
{"version": "1.0.22", "notes": "bench", "pub_date": "2026-12-01T10:00:00Z",
 "platforms": {"linux-x86_64": {"url": "$origin/package.tar.gz",
                                "signature": "$(base64 -w0 "$site/package.tar.gz.minisig")"}}}
EOF2

# --- nginx over TLS -------------------------------------------------------------
ngx="$work/nginx"
mkdir -p "$ngx"/{body,proxy,fastcgi,uwsgi,scgi,logs}
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$ngx/nginx.conf" <<EOF2
daemon off;
master_process on;
worker_processes 2;
$user_line
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $ngx/body; proxy_temp_path $ngx/proxy; fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi; scgi_temp_path $ngx/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/tls.crt;
    ssl_certificate_key $work/tls.key;
    root $site;
  }
}
EOF2
"$nginx_bin" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s --cacert "$work/tls.crt" -o /dev/null "$origin/latest.json" && break
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(tail -n 3 "$ngx/logs/error.log")"
  sleep 0.1
done

# --- runs, alternating, after one warm-up of each -------------------------------
bench_counting "$work/syncs-peer"
peer_counted=("${COUNTED[@]}")
bench_counting "$work/syncs-ours"
ours_counted=("${COUNTED[@]}")
peer_run() {
  local start t
  rm -f "$work/peer.tar.gz"
  start=$(now)
  "${peer_counted[@]}" curl -s --fail --cacert "$work/tls.crt" -o "$work/peer.tar.gz" "$origin/package.tar.gz"
  "${peer_counted[@]}" minisign -V -q -p "$work/release.pub" -m "$work/peer.tar.gz" \
    -x "$site/package.tar.gz.minisig" >/dev/null
  t=$(since "$start")
  echo "$t"
}
ours_run() {
  rm -rf "$work/install" "$work/tmp"
  mkdir -p "$work/install/corvane" "$work/tmp"
  : >"$work/install/corvane/.corvane-drive-install"
  printf '#!/bin/sh\necho 1.0.21\n' >"$work/install/corvane/corvane-drive"
  "${ours_counted[@]}" "$bench" "$origin/latest.json" "$work/tls.crt" "$work/pubkey.setting" "$work/install/corvane" "$work/tmp" \
    >"$work/ours.txt"
  cmp -s "$tree/share/payload.bin" "$work/install/corvane/share/payload.bin" || fail "installed bytes differ"
  cat "$work/ours.txt"
}
field() { awk -v k="$1" '$1 == k { print $2 }' "$work/ours.txt"; }

peer_run >/dev/null
ours_run >/dev/null
peer_t=()
ours_t=()
ours_install=()
ours_growth=()
peer_syncs_before=$(bench_syncs "$work/syncs-peer")
for _ in 1 2 3; do
  peer_t+=("$(peer_run)")
  ours_run >/dev/null
  ours_t+=("$(field download_check_s)")
  ours_install+=("$(field install_s)")
  ours_growth+=("$(( $(field peak_rss_kib) - $(field idle_rss_kib) ))")
done

peer_syncs=$(bench_sync_delta "$peer_syncs_before" "$(bench_syncs "$work/syncs-peer")" 3)
o=$(median "${ours_t[@]}")
p=$(median "${peer_t[@]}")
g=$(median "${ours_growth[@]}")
ratio=$(div "$o" "$p")
met_time=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.3) ? "met" : "NOT met" }')
met_mem=$(awk -v g="$g" 'BEGIN { print (g < 16384) ? "met" : "NOT met" }')
echo
echo "machine: $(nproc) cores; package $size bytes over loopback HTTPS (nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///'))"
printf '%-44s %10s %10s %8s  %s\n' "" "ours" "peer" "ratio" "goal"
printf '%-44s %10s %10s %8s  %s\n' "download + signature check, s (median of 3)" "$o" "$p" "${ratio}x" \
  "<= 1.3x curl + minisign -V: $met_time"
printf '%-44s %10s %10s\n' "  flushes (last run; peer: mean of 3)" "$(field download_check_flushes)" "$peer_syncs"
printf '%-44s %10s %10s %8s  %s\n' "peak RSS over idle, KiB (median of 3)" "$g" "-" "-" "< 16384 KiB: $met_mem"
printf '%-44s %10s\n' "idle RSS, KiB" "$(field idle_rss_kib)"
printf '%-44s %10s\n' "install (unpack, flush, swap), s (median)" "$(median "${ours_install[@]}")"
printf '%-44s %10s\n' "  flushes of the install (last run)" "$(field install_flushes)"
printf '%-44s %10s\n' "progress events per download" "$(field progress_events)"
echo "Ours fetches and reads the manifest first; the peer is given the package's address. Flushes of the" \
  "download and check: ours, and curl + minisign."
