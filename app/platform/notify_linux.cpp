#include "notify.hpp"

#include <libnotify/notify.h>

#include "log.hpp"

namespace corvane {

namespace {
constexpr std::string_view kNotifyTarget = "zellow_drive_lib::notify";
}

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard lock(mutex_);
  if (initialised_) notify_uninit();
}

void DesktopNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (!initialised_) initialised_ = notify_init(app_name_.c_str());
  if (!initialised_) {
    drive_core::logger(kNotifyTarget)->warn("notification failed: {}", "the notification library could not start");
    return;
  }
  const std::string t(title);
  const std::string b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    drive_core::logger(kNotifyTarget)->warn("notification failed: {}",
                                            error ? error->message : "unknown error");
    if (error) g_error_free(error);
  }
  g_object_unref(n);
}

}  // namespace corvane
