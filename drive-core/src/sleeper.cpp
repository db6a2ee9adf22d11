/*
 * Provides the pauses of the background loops: a plain blocking sleep, and a wait that ends early
 * when its stop token is requested.
 */
#include "sleeper.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace drive_core {

Sleeper thread_sleeper() {
  return [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
}

bool wait_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true and nothing else knows this local condition variable, so only the
  // timeout or a stop request ends the wait.
  cv.wait_for(lock, stop, duration, [] { return false; });
  // A stop requested before the call ends the wait at once, which answers false.
  return !stop.stop_requested();
}

StopAwareSleeper stop_aware_sleeper() {
  // The seconds convert to milliseconds implicitly.
  return [](std::chrono::seconds pause, std::stop_token stop) { return wait_unless_stopped(pause, stop); };
}

}  // namespace drive_core
