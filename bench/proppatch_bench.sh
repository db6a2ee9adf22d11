#!/usr/bin/env bash
# Memory of large PROPPATCH bodies: eight clients at once each send a body of
# 52,428,800 bytes (the largest accepted) to our server and to nginx (its dav
# module, which refuses PROPPATCH after reading the body), in this run:
#   - our resident set while idle, its peak during the eight requests
#     (sampled every 20 ms, and VmHWM), and a few seconds after;
#   - nginx's peak (master and workers together, sampled the same way);
#   - the time until the last answer, for both.
# Two body shapes: the properties Windows sets, repeated to fill the body;
# and one property whose value fills the body.
# Prints a table: ours, nginx, ratio (ours / nginx) and the goal per line.
# Not a test; not run by CI.
#
#   bench/proppatch_bench.sh [BUILD_DIR]     (default build/bench; built when missing)
# Environment: KEEP=1 keeps the work folder, BENCH_TMP (default /var/tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/bench}"
server="$build/bench/webdav_bench_server"
clients=8
body_bytes=52428800

. "$root/bench/common.sh"
bench_install_packages nginx-light curl python3
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

[ -x "$server" ] || bench_build webdav_bench_server

work=$(mktemp -d "${BENCH_TMP:-/var/tmp}/proppatch-bench.XXXXXX")
ours_pid=""
ours_fd=""
nginx_pid=""
cleanup() {
  if [ -n "$ours_fd" ]; then exec {ours_fd}>&-; fi
  [ -n "$ours_pid" ] && { wait "$ours_pid" 2>/dev/null || true; }
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  exit 1
}
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- the bodies ----------------------------------------------------------------
python3 - "$work" "$body_bytes" <<'EOF'
import sys
work, size = sys.argv[1], int(sys.argv[2])
head = ('<?xml version="1.0" encoding="utf-8" ?><D:propertyupdate xmlns:D="DAV:" '
        'xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>')
tail = '</D:prop></D:set></D:propertyupdate>'
block = ('<Z:Win32CreationTime>Tue, 03 Mar 2026 14:05:09 GMT</Z:Win32CreationTime>'
         '<Z:Win32LastAccessTime>Tue, 03 Mar 2026 14:05:09 GMT</Z:Win32LastAccessTime>'
         '<Z:Win32LastModifiedTime>Tue, 03 Mar 2026 14:05:09 GMT</Z:Win32LastModifiedTime>'
         '<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>')
room = size - len(head) - len(tail)
body = head + block * (room // len(block))
body += ' ' * (size - len(tail) - len(body)) + tail
open(f'{work}/repeated.xml', 'w').write(body)
value_head = head + '<Z:Blob>'
value_tail = '</Z:Blob>' + tail
body = value_head + 'QUJD' * ((size - len(value_head) - len(value_tail)) // 4)
body += 'x' * (size - len(value_tail) - len(body)) + value_tail
open(f'{work}/one-value.xml', 'w').write(body)
EOF
for f in repeated one-value; do
  [ "$(stat -c %s "$work/$f.xml")" = "$body_bytes" ] || fail "body $f has the wrong size"
done
head -c 4096 /dev/urandom >"$work/source.bin"
"$server" "$work/data" "$work/source.bin" --build-only

# --- servers -------------------------------------------------------------------
start_ours() {
  mkfifo "$work/stdin"
  "$server" "$work/data" "$work/source.bin" <"$work/stdin" >"$work/out" 2>"$work/err" &
  ours_pid=$!
  exec {ours_fd}>"$work/stdin"
  for _ in $(seq 300); do
    ours_url=$(awk '/^READY / { print $2 }' "$work/out")
    [ -n "$ours_url" ] && return 0
    sleep 0.1
  done
  fail "our server did not start: $(cat "$work/err")"
}
port=$((20000 + RANDOM % 10000))
ngx="$work/nginx"
mkdir -p "$ngx"/{body,proxy,fastcgi,uwsgi,scgi,logs,root}
echo x >"$ngx/root/a.txt"
cat >"$ngx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  client_max_body_size 60m;
  server {
    listen 127.0.0.1:$port;
    root $ngx/root;
    location / { dav_methods PUT DELETE MKCOL COPY MOVE; }
  }
}
EOF
"$nginx_bin" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$port/"
for _ in $(seq 100); do
  curl -s -o /dev/null "${nginx_url}a.txt" && break
  sleep 0.1
done
start_ours

# Resident set in KiB of a process, or of nginx's master and workers.
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
nginx_rss() {
  local total=0 pid
  for pid in $nginx_pid $(pgrep -P "$nginx_pid"); do total=$((total + $(rss_of "$pid"))); done
  echo "$total"
}
# Runs the eight requests while sampling; prints "peak_kib seconds statuses".
run_clients() {  # url, body file, sampler command
  local url=$1 body=$2 sampler=$3 peak=0 start end
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    curl -s -o /dev/null -w '%{http_code}\n' -X PROPPATCH -H 'Expect:' -H 'Content-Type: text/xml' \
      --data-binary @"$body" "${url}a.txt" >"$work/status-$i" &
  done
  while [ -n "$(jobs -rp | grep -v "^$ours_pid\$" | grep -v "^$nginx_pid\$")" ]; do
    now=$($sampler)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.02
  done
  end=$(date +%s.%N)
  echo "$peak $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }') $(sort -u "$work"/status-* | tr '\n' ',')"
}

rows=()
row() { rows+=("$(printf '%-46s %10s %10s %-5s %7s  %-14s %s' "$@")"); }
ours_idle=$(rss_of "$ours_pid")
nginx_idle=$(nginx_rss)
for shape in repeated one-value; do
  read -r ours_peak ours_s ours_status <<<"$(run_clients "$ours_url" "$work/$shape.xml" "rss_of $ours_pid")"
  [ "$ours_status" = "207," ] || fail "our answers: $ours_status"
  sleep 3
  ours_after=$(rss_of "$ours_pid")
  read -r nginx_peak nginx_s nginx_status <<<"$(run_clients "$nginx_url" "$work/$shape.xml" nginx_rss)"
  row "$shape: peak RSS during 8 x 50 MiB" "$(mib "$ours_peak")" "$(mib "$nginx_peak")" "MiB" \
    "$(div "$ours_peak" "$nginx_peak")x" "< 128 MB" \
    "$(awk -v k="$ours_peak" 'BEGIN { print k * 1024 < 128000000 ? "yes" : "NO" }')"
  row "$shape: RSS 3 s after (idle $(mib "$ours_idle"))" "$(mib "$ours_after")" "$(mib "$(nginx_rss)")" "MiB" \
    "$(div "$ours_after" "$(nginx_rss)")x" "< idle + 16 MiB" \
    "$(awk -v a="$ours_after" -v i="$ours_idle" 'BEGIN { print a < i + 16384 ? "yes" : "NO" }')"
  row "$shape: time to the last answer" "$ours_s" "$nginx_s" "s" "$(div "$ours_s" "$nginx_s")x" "-" \
    "(nginx: $nginx_status)"
done
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ours_pid/status")

echo
echo "PROPPATCH, $clients clients at once, $body_bytes bytes each; same run; $(nproc) cores;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-46s %10s %10s %-5s %7s  %-14s %s\n' "measure" "ours" "nginx" "unit" "ratio" "goal" "met"
printf '%s\n' "${rows[@]}"
echo
echo "Idle: ours $(mib "$ours_idle") MiB, nginx $(mib "$nginx_idle") MiB. Our VmHWM over the whole run:" \
  "$(mib "$hwm") MiB. nginx reads each body and refuses PROPPATCH (its dav module has no such method);" \
  "we scan each body and answer every property it names."
