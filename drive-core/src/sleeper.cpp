#include "sleeper.hpp"

#include <thread>

namespace drive_core {

Sleeper thread_sleeper() {
  return [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
}

}  // namespace drive_core
