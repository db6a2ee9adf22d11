#pragma once
// The injectable pause of the background loops (drive refresh, mount
// watch, connector schedule), so tests never wait for real. Thread-safe.

#include <chrono>
#include <functional>
#include <stop_token>

namespace drive_core {

// Waits for the given time, blocking the calling thread.
using Sleeper = std::function<void(std::chrono::seconds)>;
// std::this_thread::sleep_for.
Sleeper thread_sleeper();

// Waits up to `duration`, or until `stop` is requested; false when stopped
// (at once when it already was).
bool wait_unless_stopped(std::chrono::milliseconds duration, const std::stop_token& stop);

// A pause that ends early on stop: false when stopped.
using StopAwareSleeper = std::function<bool(std::chrono::seconds, std::stop_token)>;
// wait_unless_stopped.
StopAwareSleeper stop_aware_sleeper();

}  // namespace drive_core
