#!/usr/bin/env bash
# Our loopback WebDAV server against nginx (its dav module, with dav-ext for
# PROPFIND) serving the same files, both measured in this run:
#   1. GET of a 1 GiB file (curl) and our server's peak RSS;
#   2. PROPFIND Depth 1 of folders of 500, 5,000 and 50,000 files (curl), our
#      answer's size and how many entries fit under the 1,000,000-byte limit
#      of the Windows WebDAV redirector; then our resident memory after 40
#      listings of the 50,000 (4 clients at once, 10 each);
#   3. GET of a 4 KiB file, one request per connection (wrk with
#      "Connection: close"), requests per second, and the server CPU time
#      (user + system, all threads or processes) per request;
#   3b. PROPFIND Depth 0 across the 5,000 entries of that folder and GET
#      across 1,000 different 4 KiB files, 4 connections each (wrk),
#      requests per second with p50 and p99 latency. Ours answers one
#      request per connection ("Connection: close"), so the row compares it
#      with nginx closing each connection too (a server with
#      keepalive_timeout 0); the line below it gives nginx keeping its
#      connections alive, for reference;
#   4. PUT of 50,000,000 bytes (curl), twice for us: with the
#      engine online against a local upload sink (the PUT then includes that
#      second hop of the whole body over loopback), and with the upload
#      answered at once (the WebDAV server's own share); and the sink's hop
#      by itself (curl posting the same bytes to it); the flushes per PUT of
#      both servers.
# Flushes (fsync, fdatasync, syncfs; sync_file_range apart) are counted by
# bench/sync_counter.cpp for both servers, their workers included.
# Every figure is measured in rounds that alternate between the two servers
# (ours, then nginx, then ours again...), so a quiet or a busy moment falls
# on both alike. Prints a table: ours and nginx (medians of the rounds), the
# ratio of the medians (ours / nginx for times, so lower is better; ours /
# nginx for rates, so higher is better: each goal says which), the spread
# of the ratio over the same rounds (lowest-highest of the per-round
# ratios, which always holds the ratio of the medians) and the goal per
# line.
# Not a test; not run by CI.
#
#   bench/webdav_bench.sh [BUILD_DIR]     (default build/bench; built when missing)
# Environment: NGINX_WORKERS (default 2, as our server's worker threads;
# nginx's "auto" counts the machine's cores, not those this run may use),
# ROUNDS (default 3), WRK_SECONDS (default 5), QUICK=1 (one round and no
# listing of 50,000: the memory row then lists the 5,000),
# KEEP=1 keeps the work folder, BENCH_TMP (default /var/tmp) is where the
# ~2.2 GB work folder goes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/bench}"
server="$build/bench/webdav_bench_server"
nginx_workers="${NGINX_WORKERS:-2}"
quick="${QUICK:-0}"

# --- install step: the peer and the measuring tools -------------------------
. "$root/bench/common.sh"
bench_install_packages nginx-light libnginx-mod-http-dav-ext curl wrk time
clock_ticks=$(getconf CLK_TCK)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
dav_ext=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -f "$dav_ext" ] || { echo "missing $dav_ext (libnginx-mod-http-dav-ext)" >&2; exit 1; }

[ -x "$server" ] || bench_build webdav_bench_server

# --- work folder, clean-up ---------------------------------------------------
tmp_base="${BENCH_TMP:-/var/tmp}"
free_kib=$(df -Pk "$tmp_base" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt 3500000 ]; then
  echo "need 3.5 GB free in $tmp_base (BENCH_TMP)" >&2
  exit 1
fi
work=$(mktemp -d "$tmp_base/webdav-bench.XXXXXX")
nginx_pid=""
ours_pid=""
ours_fd=""

stop_ours() {
  if [ -n "$ours_fd" ]; then
    exec {ours_fd}>&-  # closes the server's standard input: it stops
    ours_fd=""
  fi
  if [ -n "$ours_pid" ]; then
    wait "$ours_pid" 2>/dev/null || true
    ours_pid=""
  fi
}
cleanup() {
  stop_ours
  if [ -n "$nginx_pid" ]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# A failed check inside $(...) ends only that subshell: it signals the script.
trap 'exit 1' TERM INT
fail() {
  echo "$*" >&2
  kill -TERM $$
  exit 1
}

# A port below the ephemeral range (no outgoing connection holds it) that
# nothing answers on.
free_port() {
  local port low
  low=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  for _ in $(seq 200); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port" >&2
  return 1
}

# Numbers: median of the arguments, a / b, a formatted.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.4f", a / b }'; }
fmt() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }
# "low-high" of the per-round ratios ours[i] / nginx[i]: spread a1 a2 ... -- b1 b2 ...
spread() {
  local -a a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  for i in "${!a[@]}"; do div "${a[$i]}" "${b[$i]}"; echo; done |
    sort -g | awk 'NF { v[++n] = $1 } END { printf "%.2f-%.2f", v[1], v[n] }'
}
# Alternating rounds per figure: 3 at least, 1 in the quick mode.
if [ "$quick" = 1 ]; then rounds=${ROUNDS:-1}; else rounds=${ROUNDS:-3}; fi
wrk_seconds=${WRK_SECONDS:-5}

# --- the data: the same bytes and the same tree for both ---------------------
peer="$work/peer"
mkdir -p "$peer"
echo "writing 1 GiB of random bytes..."
head -c 1073741824 /dev/urandom >"$peer/big.bin"
head -c 50000000 /dev/urandom >"$work/put.bin"
echo "building our cache and the peer's tree..."
"$server" "$work/data" "$peer/big.bin" --peer "$peer" --build-only

# --- nginx -------------------------------------------------------------------
nginx_port=$(free_port)
nginx_close_port=$(free_port)
[ "$nginx_close_port" != "$nginx_port" ] || nginx_close_port=$(free_port)
ngx="$work/nginx"
mkdir -p "$ngx"/{body,proxy,fastcgi,uwsgi,scgi,logs} "$peer/up"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"  # workers must read the private folder
cat >"$ngx/nginx.conf" <<EOF
load_module $dav_ext;
daemon off;
master_process on;
worker_processes $nginx_workers;
$user_line
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $ngx/body;
  proxy_temp_path $ngx/proxy;
  fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi;
  scgi_temp_path $ngx/scgi;
  client_max_body_size 60m;
  server {
    listen 127.0.0.1:$nginx_port;
    root $peer;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      create_full_put_path on;
    }
  }
  # The same, answering one request per connection as ours does.
  server {
    listen 127.0.0.1:$nginx_close_port;
    root $peer;
    keepalive_timeout 0;
    location / {
      dav_ext_methods PROPFIND OPTIONS;
    }
  }
}
EOF
bench_counting "$work/syncs-nginx"
"${COUNTED[@]}" "$nginx_bin" -p "$ngx/" -c "$ngx/nginx.conf" -e "$ngx/logs/error.log" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port/"
nginx_close_url="http://127.0.0.1:$nginx_close_port/"
for _ in $(seq 100); do
  curl -s -o /dev/null "${nginx_url}small.txt" && break
  kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(tail -n 3 "$ngx/logs/error.log")"
  sleep 0.1
done

# --- our server ----------------------------------------------------------------
ours_url=""
start_ours() {  # mode
  local fifo="$work/stdin-$1"
  mkfifo "$fifo"
  bench_counting "$work/syncs-$1"
  "${COUNTED[@]}" "$server" "$work/data" "$peer/big.bin" --mode "$1" <"$fifo" >"$work/out-$1" 2>"$work/err-$1" &
  ours_pid=$!
  exec {ours_fd}>"$fifo"
  for _ in $(seq 300); do
    ours_url=$(awk '/^READY / { print $2 }' "$work/out-$1")
    [ -n "$ours_url" ] && return 0
    sleep 0.1
  done
  fail "our server did not start: $(cat "$work/err-$1")"
}

check() {  # what, expected, got
  [ "$2" = "$3" ] || fail "$1: expected $2, got $3"
}

rows=()
row() {  # label, ours, nginx, unit, ratio, ratio spread, goal text, met
  rows+=("$(printf '%-48s %12s %12s %-6s %7s %11s  %-9s %s' "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8")")
}
meets() {  # ratio, op, bound
  awk -v r="$1" -v op="$2" -v b="$3" 'BEGIN { ok = (op == ">=") ? r >= b : r <= b; print ok ? "yes" : "NO" }'
}

start_ours offline
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) (the figures are only as quiet as the machine)"
echo "ours:  $ours_url (offline engine, pid $ours_pid)"
echo "nginx: $nginx_url, and $nginx_close_url closing each connection ($("$nginx_bin" -v 2>&1 | sed 's/.*: //')," \
  "worker_processes $nginx_workers, sendfile on)"
ours_read_syncs=$(bench_syncs "$work/syncs-offline")
nginx_read_syncs=$(bench_syncs "$work/syncs-nginx")

# 1. GET 1 GiB ---------------------------------------------------------------
echo "GET big.bin..."
big_bytes=1073741824
get_big() {  # url -> bytes per second
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' "${1}big.bin")
  read -r code size seconds <<<"$out"
  check "GET big.bin status" 200 "$code"
  check "GET big.bin size" "$big_bytes" "$size"
  div "$size" "$seconds"
}
get_big "$ours_url" >/dev/null  # warm-up: both files in the page cache
get_big "$nginx_url" >/dev/null
ours_get=()
nginx_get=()
for _ in $(seq "$rounds"); do
  ours_get+=("$(get_big "$ours_url")")
  nginx_get+=("$(get_big "$nginx_url")")
done
ours_hwm_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ours_pid/status")
o=$(median "${ours_get[@]}")
n=$(median "${nginx_get[@]}")
r=$(div "$o" "$n")
row "GET 1 GiB, median of $rounds" "$(fmt "$(div "$o" 1048576)" '%.0f')" "$(fmt "$(div "$n" 1048576)" '%.0f')" "MiB/s" \
  "$(fmt "$r" '%.2fx')" "$(spread "${ours_get[@]}" -- "${nginx_get[@]}")" ">= 0.8x" "$(meets "$r" '>=' 0.8)"
rss_mb=$(div "$ours_hwm_kib" 1024)
row "our peak RSS (VmHWM) after GETs" "$(fmt "$rss_mb" '%.1f')" "-" "MiB" "-" "-" "< 64 MB" \
  "$(awk -v k="$ours_hwm_kib" 'BEGIN { print k * 1024 < 64000000 ? "yes" : "NO" }')"

# 2. PROPFIND Depth 1 of 500, 5,000 and 50,000 entries -----------------------------
folders="list-500:500:500 many:5000:5,000 list-50000:50000:50,000"
listed=list-50000
listed_label=50,000
if [ "$quick" = 1 ]; then
  folders="list-500:500:500 many:5000:5,000"
  listed=many
  listed_label=5,000
fi
echo "PROPFIND Depth 1 of $(for f in $folders; do printf '%s/ ' "${f%%:*}"; done)..."
propfind() {  # url, folder, depth -> "size seconds"
  local out
  out=$(curl -s -o /dev/null -X PROPFIND -H "Depth: $3" -w '%{http_code} %{size_download} %{time_total}' "${1}$2/")
  read -r code size seconds <<<"$out"
  check "PROPFIND status" 207 "$code"
  echo "$size $seconds"
}
# Resident set of a process and its children, in KiB.
rss_kib() {  # pid
  local total=0 k
  for p in $1 $(pgrep -P "$1" | tr '\n' ' '); do
    k=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo 0)
    total=$((total + ${k:-0}))
  done
  echo "$total"
}
for folder in $folders; do
  IFS=: read -r name count label <<<"$folder"
  for url in "$ours_url" "$nginx_url"; do
    entries=$(curl -s -X PROPFIND -H 'Depth: 1' "${url}${name}/" | grep -o '<D:response>' | wc -l)
    check "PROPFIND entries of $name at $url" "$((count + 1))" "$entries"
  done
  # More rounds where one listing is short; each round one listing per server.
  n_rounds=$((count >= 50000 ? rounds + 2 : 4 * rounds - 1))
  [ "$n_rounds" -ge 3 ] || n_rounds=3
  ours_pf=()
  nginx_pf=()
  for _ in $(seq "$n_rounds"); do
    read -r ours_size s <<<"$(propfind "$ours_url" "$name" 1)"
    ours_pf+=("$s")
    read -r nginx_size s <<<"$(propfind "$nginx_url" "$name" 1)"
    nginx_pf+=("$s")
  done
  o=$(median "${ours_pf[@]}")
  n=$(median "${nginx_pf[@]}")
  r=$(div "$o" "$n")
  row "PROPFIND Depth 1, $label, median of $n_rounds" "$(fmt "$o" '%.4f')" "$(fmt "$n" '%.4f')" "s" \
    "$(fmt "$r" '%.2fx')" "$(spread "${ours_pf[@]}" -- "${nginx_pf[@]}")" "<= 1.0x" "$(meets "$r" '<=' 1.0)"
  if [ "$name" = many ]; then
    many_size=$ours_size
    many_nginx_size=$nginx_size
  fi
done
read -r ours_size0 _ <<<"$(propfind "$ours_url" many 0)"
per_entry=$(div "$((many_size - ours_size0))" 5000)
fit=$(awk -v p="$per_entry" -v h="$ours_size0" 'BEGIN { printf "%d", (1000000 - h) / p }')
nginx_per_entry=$(div "$many_nginx_size" 5001)
row "PROPFIND answer size, 5,000" "$many_size" "$many_nginx_size" "bytes" \
  "$(fmt "$(div "$many_size" "$many_nginx_size")" '%.2fx')" "-" "-" ""

# Memory after 40 listings of 50,000 entries, 4 clients at once: each
# listing runs on one of the pool's threads, and what a listing leaves
# behind on its thread would add up here.
echo "40 listings of $listed/, 4 clients..."
for url in "$ours_url" "$nginx_url"; do
  clients=()
  for _ in 1 2 3 4; do
    for _ in $(seq 10); do propfind "$url" "$listed" 1 >/dev/null; done &
    clients+=($!)
  done
  wait "${clients[@]}"  # not the servers, which run in the background too
done
ours_rss_kib=$(rss_kib "$ours_pid")
nginx_rss_kib=$(rss_kib "$nginx_pid")
nginx_worker_count=$(pgrep -P "$nginx_pid" | wc -l)
nginx_master_kib=$(awk '/^VmRSS:/ { print $2 }' "/proc/$nginx_pid/status")
nginx_worker_kib=$(((nginx_rss_kib - nginx_master_kib) / nginx_worker_count))
row "RSS after 40 listings of $listed_label" "$(fmt "$(div "$ours_rss_kib" 1024)" '%.1f')" \
  "$(fmt "$(div "$nginx_rss_kib" 1024)" '%.1f')" "MiB" "-" "-" "< 64 MB" \
  "$(awk -v k="$ours_rss_kib" 'BEGIN { print k * 1024 < 64000000 ? "yes" : "NO" }')"
row "  nginx per process: master, each worker" "-" \
  "$(fmt "$(div "$nginx_master_kib" 1024)" '%.1f'), $(fmt "$(div "$nginx_worker_kib" 1024)" '%.1f')" "MiB" "-" "-" "-" ""

# 3. small GET, one request per connection -------------------------------------
echo "GET small.txt, one request per connection..."
# Server CPU time (user + system) in clock ticks: our process, or nginx's
# master and its workers.
cpu_ticks() {  # pid
  local pids total=0 t
  pids="$1 $(pgrep -P "$1" | tr '\n' ' ')"
  for p in $pids; do
    t=$(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "$total"
}
# wrk's figures: "rps requests p50_ms p99_ms"; fails on answers other than 2xx.
wrk_figures() {  # wrk output, url
  if grep -q 'Non-2xx' <<<"$1"; then
    fail "wrk saw failed answers from $2: $1"
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return v * 0.001
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%s %s %.3f %.3f\n", rps, n, p50, p99 }' <<<"$1"
}
small_run() {  # url, pid -> "rps cpu_us_per_request"
  local out before after rps n
  before=$(cpu_ticks "$2")
  out=$(wrk -t 2 -c 32 -d "${wrk_seconds}s" -H 'Connection: close' "${1}small.txt")
  after=$(cpu_ticks "$2")
  read -r rps n _ _ <<<"$(wrk_figures "$out" "$1")"
  echo "$rps $(awk -v t=$((after - before)) -v hz="$clock_ticks" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / hz / n }')"
}
check "GET small.txt" "$(curl -s "${nginx_url}small.txt" | sha256sum)" "$(curl -s "${ours_url}small.txt" | sha256sum)"
ours_small=()
nginx_small=()
ours_cpu=()
nginx_cpu=()
for _ in $(seq "$rounds"); do
  read -r rps cpu <<<"$(small_run "$ours_url" "$ours_pid")"
  ours_small+=("$rps")
  ours_cpu+=("$cpu")
  read -r rps cpu <<<"$(small_run "$nginx_url" "$nginx_pid")"
  nginx_small+=("$rps")
  nginx_cpu+=("$cpu")
done
o=$(median "${ours_small[@]}")
n=$(median "${nginx_small[@]}")
r=$(div "$o" "$n")
tool="wrk -t2 -c32 ${wrk_seconds}s, median of $rounds"
row "small GET, Connection: close, median $rounds" "$(fmt "$o" '%.0f')" "$(fmt "$n" '%.0f')" "req/s" "$(fmt "$r" '%.2fx')" \
  "$(spread "${ours_small[@]}" -- "${nginx_small[@]}")" ">= 0.5x" "$(meets "$r" '>=' 0.5)"
o=$(median "${ours_cpu[@]}")
n=$(median "${nginx_cpu[@]}")
row "server CPU per small GET, median of $rounds" "$o" "$n" "us" "$(fmt "$(div "$o" "$n")" '%.2fx')" \
  "$(spread "${ours_cpu[@]}" -- "${nginx_cpu[@]}")" "<= 80 us" "$(awk -v c="$o" 'BEGIN { print c <= 80 ? "yes" : "NO" }')"

# 3b. many paths, 4 connections ------------------------------------------------------
echo "PROPFIND Depth 0 across many/ and GET across smalls/, 4 connections..."
cat >"$work/paths.lua" <<'EOF'
-- Each request names the next path of the list; threads start apart.
local paths = {}
local method = "GET"
local counter = 0
local made = 0
function setup(thread)
  thread:set("id", made)
  made = made + 1
end
function init(args)
  for line in io.lines(args[1]) do paths[#paths + 1] = line end
  method = args[2]
  counter = (id or 0) * 7919
end
function request()
  counter = counter + 1
  local path = wrk.path .. paths[(counter % #paths) + 1]
  if method == "PROPFIND" then return wrk.format("PROPFIND", path, { Depth = "0" }) end
  return wrk.format("GET", path)
end
EOF
spread_run() {  # url, path list, method -> "rps requests p50_ms p99_ms"
  local out
  out=$(wrk -t 2 -c 4 -d "${wrk_seconds}s" --latency -s "$work/paths.lua" "$1" -- "$2" "$3")
  wrk_figures "$out" "$1"
}
first_many=$(head -n 1 "$work/data/paths-many.txt")
first_small=$(head -n 1 "$work/data/paths-smalls.txt")
for url in "$ours_url" "$nginx_url" "$nginx_close_url"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X PROPFIND -H 'Depth: 0' "${url}${first_many}")
  check "PROPFIND Depth 0 of ${first_many} at $url" 207 "$code"
done
check "GET ${first_small}" "$(curl -s "${nginx_url}${first_small}" | sha256sum)" \
  "$(curl -s "${ours_url}${first_small}" | sha256sum)"
# One 4-connection row: ours, nginx closing each connection and nginx
# keeping them alive, in turn within each round.
spread_row() {  # label, path list, method
  local o_rps=() c_rps=() k_rps=() o50=() c50=() o99=() c99=() rps p50 p99
  for _ in $(seq "$rounds"); do
    read -r rps _ p50 p99 <<<"$(spread_run "$ours_url" "$2" "$3")"
    o_rps+=("$rps"); o50+=("$p50"); o99+=("$p99")
    read -r rps _ p50 p99 <<<"$(spread_run "$nginx_close_url" "$2" "$3")"
    c_rps+=("$rps"); c50+=("$p50"); c99+=("$p99")
    read -r rps _ _ _ <<<"$(spread_run "$nginx_url" "$2" "$3")"
    k_rps+=("$rps")
  done
  local o n r
  o=$(median "${o_rps[@]}")
  n=$(median "${c_rps[@]}")
  r=$(div "$o" "$n")
  row "$1" "$(fmt "$o" '%.0f')" "$(fmt "$n" '%.0f')" "req/s" "$(fmt "$r" '%.2fx')" \
    "$(spread "${o_rps[@]}" -- "${c_rps[@]}")" ">= 0.4x" "$(meets "$r" '>=' 0.4)"
  o=$(median "${o50[@]}"); n=$(median "${c50[@]}")
  row "  latency p50" "$o" "$n" "ms" "$(fmt "$(div "$o" "$n")" '%.2fx')" "$(spread "${o50[@]}" -- "${c50[@]}")" "-" ""
  o=$(median "${o99[@]}"); n=$(median "${c99[@]}")
  row "  latency p99" "$o" "$n" "ms" "$(fmt "$(div "$o" "$n")" '%.2fx')" "$(spread "${o99[@]}" -- "${c99[@]}")" "-" ""
  o=$(median "${o_rps[@]}")
  n=$(median "${k_rps[@]}")
  row "  nginx keeping connections alive" "$(fmt "$o" '%.0f')" "$(fmt "$n" '%.0f')" "req/s" \
    "$(fmt "$(div "$o" "$n")" '%.2fx')" "$(spread "${o_rps[@]}" -- "${k_rps[@]}")" "-" ""
}
spread_row "PROPFIND Depth 0, 5,000 paths, 4 conn, median $rounds" "$work/data/paths-many.txt" PROPFIND
spread_row "GET 4 KiB, 1,000 files, 4 conn, median $rounds" "$work/data/paths-smalls.txt" GET
row "flushes during the rows above" "$(bench_sync_delta "$ours_read_syncs" "$(bench_syncs "$work/syncs-offline")")" \
  "$(bench_sync_delta "$nginx_read_syncs" "$(bench_syncs "$work/syncs-nginx")")" "calls" "-" "-" "-" ""
stop_ours

# 4. PUT 50,000,000 bytes ----------------------------------------------------------
echo "PUT 50,000,000 bytes..."
put_bytes=50000000
put_seconds() {  # url, name, extra curl arguments... -> seconds
  local url=$1 name=$2 out
  shift 2
  out=$(curl -s -o /dev/null "$@" -T "$work/put.bin" -w '%{http_code} %{time_total}' "${url}${name}")
  read -r code seconds <<<"$out"
  check "PUT $name status at $url" 201 "$code"
  echo "$seconds"
}
# "Expect:" drops curl's "Expect: 100-continue" (our server sends no 100
# Continue, so curl would wait 1 s before sending the body); the
# stall is shown on its own line below.
declare -A ours_put nginx_put put_spread ours_put_syncs nginx_put_syncs
for mode in upstream instant; do
  start_ours "$mode"
  put_seconds "$ours_url" "warm-$mode.bin" -H 'Expect:' >/dev/null
  put_seconds "$nginx_url" "up/warm-$mode.bin" -H 'Expect:' >/dev/null
  times=()
  these_nginx=()
  ours_before=$(bench_syncs "$work/syncs-$mode")
  nginx_before=$(bench_syncs "$work/syncs-nginx")
  for i in 1 2 3 4 5; do
    times+=("$(put_seconds "$ours_url" "put-$mode-$i.bin" -H 'Expect:')")
    these_nginx+=("$(put_seconds "$nginx_url" "up/put-$mode-$i.bin" -H 'Expect:')")
  done
  ours_put_syncs[$mode]=$(bench_sync_delta "$ours_before" "$(bench_syncs "$work/syncs-$mode")" 5)
  nginx_put_syncs[$mode]=$(bench_sync_delta "$nginx_before" "$(bench_syncs "$work/syncs-nginx")" 5)
  ours_put[$mode]=$(median "${times[@]}")
  nginx_put[$mode]=$(median "${these_nginx[@]}")
  # Rates: ours / nginx is nginx's time / ours per round, over the same
  # rounds as the medians.
  put_spread[$mode]=$(spread "${these_nginx[@]}" -- "${times[@]}")
  if [ "$mode" = upstream ]; then
    # The second hop on its own: the same bytes posted straight to the sink.
    sink_url=$(awk '/^SINK / { print $2 }' "$work/out-$mode")
    sink_times=()
    for i in 1 2 3 4 5; do
      out=$(curl -s -o /dev/null -H 'Expect:' -F path=up -F "name=direct-$i.bin" -F "file=@$work/put.bin" \
        -w '%{http_code} %{time_total}' "$sink_url")
      read -r code seconds <<<"$out"
      check "POST to the upload sink" 200 "$code"
      sink_times+=("$seconds")
    done
    sink_seconds=$(median "${sink_times[@]}")
  fi
  if [ "$mode" = instant ]; then
    expect_ours=$(put_seconds "$ours_url" "put-expect.bin")
    expect_nginx=$(put_seconds "$nginx_url" "up/put-expect.bin")
  fi
  stop_ours
done
for mode in upstream instant; do
  o_rate=$(div "$put_bytes" "${ours_put[$mode]}")
  n_rate=$(div "$put_bytes" "${nginx_put[$mode]}")
  r=$(div "$o_rate" "$n_rate")
  if [ "$mode" = upstream ]; then label="PUT 50 MB, median of 5 (ours + upload hop)"; else label="PUT 50 MB, median of 5 (instant)"; fi
  row "$label" "$(fmt "$(div "$o_rate" 1000000)" '%.0f')" "$(fmt "$(div "$n_rate" 1000000)" '%.0f')" "MB/s" \
    "$(fmt "$r" '%.2fx')" "${put_spread[$mode]}" ">= 0.5x" "$(meets "$r" '>=' 0.5)"
  row "  flushes per PUT" "${ours_put_syncs[$mode]}" "${nginx_put_syncs[$mode]}" "calls" "-" "-" "-" ""
done
sink_rate=$(div "$put_bytes" "$sink_seconds")
row "upload hop alone (curl -F to the sink)" "$(fmt "$(div "$sink_rate" 1000000)" '%.0f')" "-" "MB/s" "-" "-" "-" ""
row "PUT 50 MB, curl's Expect: 100-continue" "$(fmt "$expect_ours" '%.3f')" "$(fmt "$expect_nginx" '%.3f')" "s" \
  "$(fmt "$(div "$expect_ours" "$expect_nginx")" '%.2fx')" "-" "-" ""

# --- table -------------------------------------------------------------------
echo
echo "WebDAV server against nginx $("$nginx_bin" -v 2>&1 | sed 's/.*nginx\///') (worker_processes $nginx_workers)," \
  "same run; machine: $(nproc) cores; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-48s %12s %12s %-6s %7s %11s  %-9s %s\n' "measure" "ours" "nginx" "unit" "ratio" "spread" "goal" "met"
printf '%s\n' "${rows[@]}"
echo
echo "PROPFIND: our answer is $many_size bytes for 5,000 entries ($(fmt "$per_entry" '%.1f') bytes per entry," \
  "$ours_size0 bytes around them); $fit entries fit under the Windows redirector's 1,000,000-byte limit" \
  "(nginx: $(fmt "$nginx_per_entry" '%.1f') bytes per entry: hrefs without /drive/{token}, no creationdate" \
  "or getetag, empty lock properties and line breaks instead)."
echo "small GET: $tool, each request on a new connection; server CPU is the user + system time of all" \
  "our threads (nginx: master and workers) over the run, divided by the requests answered."
echo "4 connections: wrk -t2 -c4 ${wrk_seconds}s --latency, median of $rounds; each request names the next path of" \
  "the list. Ours answers one request per connection, and so does the nginx of the row (keepalive_timeout 0):" \
  "wrk reconnects for each request on both. The line \"nginx keeping connections alive\" is other work: nginx" \
  "answers many requests per connection there, which ours may not."
echo "PROPFIND Depth 1: curl, one listing per server per round; the memory row is the resident set" \
  "(VmRSS; nginx: master and $nginx_worker_count workers, each worker's share below it) after 40 more listings of" \
  "the $listed_label entries, 4 clients at once."
echo "Flushes: fsync, fdatasync and syncfs calls of every thread and process of each server, sync_file_range" \
  "calls beside them where there were any (bench/sync_counter.cpp); nginx's PUT writes its file without" \
  "flushing it."
echo "PUT (ours + upload hop): other work than nginx's: the engine is online against a local upload sink, so" \
  "our time includes sending the whole body once more over loopback to it (multipart, libcurl) and reading" \
  "its answer; the line \"upload hop alone\" is that second hop by itself (curl posting the same bytes to the" \
  "sink, cpp-httplib parsing the multipart body). PUT (instant): the upload is answered at once; only our" \
  "receiving and spooling of the body is measured, the same work as nginx's receiving and writing it."
echo "PUT with curl's default \"Expect: 100-continue\": our server answers no 100 Continue, so curl waits" \
  "its 1 s expect time-out before sending; nginx answers 100 Continue at once."
