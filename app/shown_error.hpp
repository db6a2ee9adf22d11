#pragma once
// How the shell's errors become the texts people see.
//
// Inside the shell an error stays a drive_core::Error, so callers can tell
// an expired session from a time-out by kind. It becomes text only where it
// leaves the program (the page's answer, a log line, a notification), and
// that text is the outermost message. A few answers show the whole chain
// instead (connection tests, the updater, the desktop's own failures): they
// fold it into one message here, keeping the kind.

#include "error.hpp"

namespace corvane {

// One link whose message is the whole chain of `error` and whose kind is
// the chain's kind.
inline drive_core::Error whole_chain(const drive_core::Error& error) {
  return drive_core::Error(error.kind(), error.chain());
}

}  // namespace corvane
