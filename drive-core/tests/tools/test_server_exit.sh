# Sourced by the scripts that run webdav_test_server: judges how it ended.
#
#   test_server_ended PID LOG
#
# Waits for the server (already told to stop), then fails, printing its log,
# when it exited with an error or when the log holds a sanitizer report
# (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer,
# ThreadSanitizer): those must fail the run, not hide in a log nobody reads.

test_server_sanitizer_report() {
  grep -qE '^==[0-9]+==ERROR: |^WARNING: ThreadSanitizer|^SUMMARY: [A-Za-z]+Sanitizer|runtime error: ' "$1"
}

test_server_ended() {
  local pid=$1 log=$2 rc=0
  wait "$pid" 2>/dev/null || rc=$?
  if test_server_sanitizer_report "$log"; then
    echo "FAILED: webdav_test_server reported a sanitizer error (exit status $rc):" >&2
    cat "$log" >&2
    return 1
  fi
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: webdav_test_server exited with status $rc:" >&2
    tail -n 100 "$log" >&2
    return 1
  fi
  return 0
}
