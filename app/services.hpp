#pragma once
// What the shell offers the code that works on the application state:
// publishing the status, desktop notifications and background tasks.
// The window, tray and notification platform stand behind it; tests use a
// recording fake. Every method may be called from any thread and never
// fails to its caller.

#include <functional>
#include <string_view>

namespace corvane {

class ShellServices {
 public:
  virtual ~ShellServices() = default;
  // Builds the status snapshot, sends it to the page as "status-changed" and
  // refreshes the tray; a snapshot or emit that fails is dropped.
  virtual void publish_status() = 0;
  // Shows a desktop notification; a failure is only logged
  // (WARN "notification failed: {}", target zellow_drive_lib::notify).
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Runs work in the background on the shell's runtime; never awaited.
  virtual void spawn(std::function<void()> work) = 0;
};

}  // namespace corvane
