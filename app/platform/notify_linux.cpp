#include "notify.hpp"

#include <libnotify/notify.h>

namespace corvane {
namespace {

// Whether the notification service reads the body as markup.
bool reads_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c; c = c->next) {
    if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

std::string escape_markup(std::string_view text) {
  char* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

DesktopNotifier::~DesktopNotifier() {
  std::lock_guard lock(mutex_);
  if (initialised_) notify_uninit();
}

drive_core::Result<void> DesktopNotifier::show(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  if (!initialised_) initialised_ = notify_init(app_name_.c_str());
  if (!initialised_) return drive_core::fail("the notification library could not start");
  // Our texts are plain text, and some carry what the service answered; a
  // notification service that reads markup gets them escaped.
  const bool markup = reads_markup();
  const std::string t = markup ? escape_markup(title) : std::string(title);
  const std::string b = markup ? escape_markup(body) : std::string(body);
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
