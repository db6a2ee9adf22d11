#include "notify.hpp"

#include <libnotify/notify.h>


namespace corvane {

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard lock(mutex_);
  if (initialised_) notify_uninit();
}

drive_core::Result<void> DesktopNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (!initialised_) initialised_ = notify_init(app_name_.c_str());
  if (!initialised_) return drive_core::fail("the notification library could not start");
  const std::string t(title);
  const std::string b(body);
  NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (shown) return {};
  std::string why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return drive_core::fail("{}", why);
}

}  // namespace corvane
