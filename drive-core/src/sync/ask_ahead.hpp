#pragma once
// Asking the service for what comes next while the caller works on what it
// has: the answer's wait overlaps the caller's writes.

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace drive_core::sync {

// Runs `ask` on a thread of its own and returns its future; `ask` runs on
// the waiting thread instead, when the future is waited for, if no thread
// can be started. Whatever `ask` uses must outlive the future, whose
// destructor waits for it.
template <class Ask>
std::future<std::invoke_result_t<Ask>> ask_ahead(Ask&& ask) {
  try {
    return std::async(std::launch::async, std::forward<Ask>(ask));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<Ask>(ask));
  }
}

}  // namespace drive_core::sync
