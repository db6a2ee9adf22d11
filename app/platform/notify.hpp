#pragma once
// Desktop notifications through the session's notification service
// (libnotify over D-Bus).
//
// show() never fails to its caller: a notification that cannot be shown
// leaves one WARN line "notification failed: {}" (target
// zellow_drive_lib::notify). Thread-safe: libnotify's calls are made under
// one lock, from any thread.

#include <mutex>
#include <string>
#include <string_view>

namespace corvane {

class DesktopNotifier {
 public:
  // app_name is the sender shown by the desktop.
  explicit DesktopNotifier(std::string app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // A notification with this title and body and nothing else set.
  void show(std::string_view title, std::string_view body);

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool initialised_ = false;
};

}  // namespace corvane
