#pragma once
// The injectable pause of the background loops (drive refresh, mount
// watch, connector schedule), so tests never wait for real. Thread-safe.

#include <chrono>
#include <functional>

namespace drive_core {

// Waits for the given time, blocking the calling thread.
using Sleeper = std::function<void(std::chrono::seconds)>;
// std::this_thread::sleep_for.
Sleeper thread_sleeper();

}  // namespace drive_core
