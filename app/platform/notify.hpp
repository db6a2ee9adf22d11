#pragma once
// Desktop notifications through the session's notification service
// (libnotify over D-Bus).
//
// show() answers the reason when the notification cannot be shown (no
// notification service, D-Bus error); the caller decides how to report it.
// Thread-safe: libnotify's calls are made under one lock, from any thread.

#include <mutex>
#include <string>
#include <string_view>

#include "error.hpp"

namespace corvane {

class DesktopNotifier {
 public:
  // app_name is the sender shown by the desktop.
  explicit DesktopNotifier(std::string app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // A notification with this title and body (plain text: shown as they
  // are, also by a service that reads markup) and nothing else set.
  drive_core::Result<void> show(std::string_view title, std::string_view body);

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool initialised_ = false;
};

}  // namespace corvane
