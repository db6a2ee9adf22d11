#!/usr/bin/env bash
# Runs every litmus suite against webdav_test_server and compares the tests
# that fail with the list of failures our server has by design.
#
#   run_litmus.sh SERVER EXPECTED_FAILURES
#
# EXPECTED_FAILURES has one line per test, "suite.test: reason"; a test
# whose name occurs more than once in its suite is "suite.test#N" with
# litmus's test number N. Blank lines and lines starting with "#" are
# ignored. A test fails when litmus reports FAIL (or FAILED) for it; pass,
# pass with warnings, SKIPPED and XFAIL do not. The run fails when the set of
# failing tests differs from the file in either direction, or when a suite
# reports fewer results than it has tests.
#
# Environment: LITMUS (default "litmus"), LITMUS_TIMEOUT in seconds per suite
# (default 30), TESTS (default all five suites). Set CORVANE_DRIVE_TRACE=1 to get the
# server's request trace in the output of a failed run.
set -euo pipefail

server=${1:?usage: run_litmus.sh SERVER EXPECTED_FAILURES}
expected_file=${2:?usage: run_litmus.sh SERVER EXPECTED_FAILURES}
litmus=${LITMUS:-litmus}
suites=${TESTS:-"basic copymove props locks http"}
limit=${LITMUS_TIMEOUT:-30}

. "$(dirname "$0")/test_server_exit.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/litmus-run-XXXXXX")
server_pid=
cleanup() {
  local rc=$?
  if [[ -n "$server_pid" ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    test_server_ended "$server_pid" "$work/server.log" || rc=1
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

# The server's standard input is a pipe we hold open: it serves until the
# pipe closes (or SIGTERM in cleanup). The server never sends an interim
# 100 (Continue): http.expect100 announces a body, waits for an answer and
# takes any final one. Litmus sends each request whole, so a short request
# deadline answers it with 408 after 5 seconds rather than 90, well inside
# litmus's 30-second wait.
mkfifo "$work/in" "$work/out"
"$server" --port 0 --request-deadline 5 <"$work/in" >"$work/out" 2>"$work/server.log" &
server_pid=$!
exec {to_server}>"$work/in"
exec {from_server}<"$work/out"

url=
if read -r -t 30 -u "$from_server" line && [[ "$line" == READY\ * ]]; then
  url=${line#READY }
fi
if [[ -z "$url" ]]; then
  echo "webdav_test_server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "server: $url"

# One litmus run per suite, each in a folder of its own: litmus writes
# debug.log there, whose "Running test N: name" lines name every test, also
# those whose result line carries no name (after a warning).
actual=
for suite in $suites; do
  dir="$work/$suite"
  mkdir -p "$dir"
  status=0
  (cd "$dir" && TESTS="$suite" timeout --kill-after=5 "$limit" "$litmus" -k "$url") \
    >"$dir/out" 2>&1 || status=$?
  cat "$dir/out"
  if [[ $status -eq 124 || $status -eq 137 ]]; then
    echo "FAILED: litmus suite $suite did not finish within ${limit}s" >&2
    exit 1
  fi
  sed -n 's/^\*\** Running test \([0-9]*\): \([^ ]*\) \*\**$/\1 \2/p' "$dir/debug.log" >"$dir/names"
  # Result lines, once carriage returns are line breaks:
  #   " 4. put_get............... pass"     "14. mkcol_with_body.... FAIL (...)"
  #   "    ...................... pass (with 1 warning)"   (the current test's
  #   result after a WARNING line). The Nth result is test N's.
  tr '\r' '\n' <"$dir/out" | awk -v suite="$suite" '
    FNR == NR { name[$1] = $2; seen[$2]++; tests++; next }
    /^ *[0-9]+\. [^ ]+ (pass|FAIL|FAILED|SKIPPED|XFAIL)/ || /^ +\.+ (pass|FAIL|FAILED|SKIPPED|XFAIL)/ {
      if ($1 ~ /^[0-9]+\.$/ && $1 + 0 != n) {
        printf "FAILED: %s: result of test %d where test %d was due\n", suite, $1 + 0, n > "/dev/stderr"
      }
      sub(/^ *[0-9]*\.? *[^ ]* /, "")
      result = $1
      key = suite "." name[n] (seen[name[n]] > 1 ? "#" n : "")
      if (result == "pass" || result == "SKIPPED" || result == "XFAIL") { count[result]++ }
      else { count["fail"]++; print key > "/dev/stdout" }
      n++
    }
    END {
      printf "%s: %d tests, %d results: %d pass, %d fail, %d skipped\n", suite, tests, n,
             count["pass"], count["fail"], count["SKIPPED"] > "/dev/stderr"
      if (n != tests) printf "FAILED: %s reported %d results for %d tests\n", suite, n, tests > "/dev/stderr"
    }' "$dir/names" - >"$dir/failed" 2>"$dir/summary"
  cat "$dir/summary"
  actual+=$(cat "$dir/failed")$'\n'
done
actual=$(sed '/^$/d' <<<"$actual" | sort -u)
expected=$(grep -v '^[[:space:]]*\(#\|$\)' "$expected_file" | cut -d: -f1 | sort -u)

# Stop the server by closing its input; its output ends when it exits. A
# server that hangs, or exits non-zero (a sanitizer report, a crash), fails
# the run.
exec {to_server}>&-
drained=0
while :; do
  read -r -t 30 -u "$from_server" line && continue
  drained=$?
  break
done
server_status=0
if [[ $drained -gt 128 ]]; then
  echo "FAILED: webdav_test_server did not stop within 30 s of its input closing" >&2
  server_status=1
else
  wait "$server_pid" || server_status=$?
  server_pid=
  [[ $server_status -eq 0 ]] || echo "FAILED: webdav_test_server exited with status $server_status" >&2
fi

unexpected=$(comm -23 <(echo "$actual") <(echo "$expected") | sed '/^$/d')
now_passing=$(comm -13 <(echo "$actual") <(echo "$expected") | sed '/^$/d')

ok=1
[[ $server_status -eq 0 ]] || ok=0
if grep -q '^FAILED' "$work"/*/summary; then
  grep -h '^FAILED' "$work"/*/summary >&2
  ok=0
fi
if [[ -n "$unexpected" ]]; then
  echo "FAILED: litmus tests that fail but are not expected to:" >&2
  sed 's/^/  + /' <<<"$unexpected" >&2
  ok=0
fi
if [[ -n "$now_passing" ]]; then
  echo "FAILED: expected failures that no longer fail (remove them from $(basename "$expected_file")):" >&2
  sed 's/^/  - /' <<<"$now_passing" >&2
  ok=0
fi
if [[ $ok -eq 0 ]]; then
  echo "--- server log ---" >&2
  tail -n 200 "$work/server.log" >&2
  exit 1
fi
echo "litmus: failures match $(basename "$expected_file") ($(wc -l <<<"$expected") expected)"
