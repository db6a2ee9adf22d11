/*
 * Stands in for the desktop in tests. Each platform call is appended as one text line to a single
 * log guarded by one mutex. Tray builds keep the menu and handlers, and stored error texts make
 * notify, build_tray, open and the start-at-login calls fail on demand. The query helpers copy the
 * log under the lock and filter it by prefix. The click and close simulators copy a handler under
 * the lock and run it after the lock is released, so a handler can call back into the platform
 * without deadlocking on the non-recursive mutex.
 */
#include "recording_platform.hpp"

namespace corvane::testing {

namespace {

// Fills every byte with 128, then sets each fourth byte from index 3 (alpha) to 255. A size of 2
// gives 16 bytes with alphas at 3, 7, 11 and 15. Widening to size_t before multiplying keeps the
// byte count out of 32-bit arithmetic.
RgbaImage opaque_grey(std::uint32_t size) {
  RgbaImage icon{size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4, 128)};
  for (std::size_t i = 3; i < icon.pixels.size(); i += 4) icon.pixels[i] = 255;
  return icon;
}

}  // namespace

RecordingPlatform::RecordingPlatform() { icon_ = opaque_grey(32); }

// Backs the inline fail_* setters: nullopt switches the injected failure off again.
void RecordingPlatform::set(std::optional<std::string>& slot, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  slot = std::move(value);
}

void RecordingPlatform::set_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lock(mutex_);
  icon_ = std::move(icon);
}

void RecordingPlatform::set_has_window(bool has) {
  std::lock_guard lock(mutex_);
  has_window_ = has;
}

// Takes no lock, so every caller must already hold mutex_.
void RecordingPlatform::record(std::string line) { calls_.push_back(std::move(line)); }

drive_core::Result<void> RecordingPlatform::emit(std::string_view event, std::string_view json_payload) {
  std::lock_guard lock(mutex_);
  record("emit " + std::string(event) + " " + std::string(json_payload));
  return {};
}

drive_core::Result<void> RecordingPlatform::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  // A failing notify records nothing, so notifications() lists only delivered ones.
  if (notify_error_) return drive_core::fail(drive_core::Error(*notify_error_));
  record("notify " + std::string(title) + ": " + std::string(body));
  return {};
}

drive_core::Result<void> RecordingPlatform::build_tray(std::span<const TrayMenuItem> menu, std::string_view tooltip,
                                                       TrayHandlers handlers) {
  std::lock_guard lock(mutex_);
  // On failure the previous menu and handlers stay in place.
  if (tray_error_) return drive_core::fail(drive_core::Error(*tray_error_));
  record("build_tray " + std::string(tooltip));
  menu_.assign(menu.begin(), menu.end());
  handlers_ = std::move(handlers);
  return {};
}

void RecordingPlatform::update_tray(const TrayUpdate& update) {
  std::lock_guard lock(mutex_);
  record("tray " + update.tooltip);
  tray_updates_.push_back(update);
}

std::optional<RgbaImage> RecordingPlatform::default_icon() {
  std::lock_guard lock(mutex_);
  return icon_;
}

// Ignores set_icon and touches no member, so it needs no lock; each call builds a fresh 64 by 64
// image.
std::vector<RgbaImage> RecordingPlatform::icon_sizes() { return {opaque_grey(64)}; }

void RecordingPlatform::show_main_window() {
  std::lock_guard lock(mutex_);
  record("show");
  // The call is recorded even without a window; only the visibility flag depends on has_window_.
  if (has_window_) window_visible_ = true;
}

void RecordingPlatform::hide_tray() {
  std::lock_guard lock(mutex_);
  record("hide_tray");
}

void RecordingPlatform::hide_main_window() {
  std::lock_guard lock(mutex_);
  record("hide");
  if (has_window_) window_visible_ = false;
}

bool RecordingPlatform::intercept_main_window_close(std::function<void()> on_close_requested) {
  std::lock_guard lock(mutex_);
  // Without a window the earlier close handler, if any, is kept.
  if (!has_window_) return false;
  on_close_ = std::move(on_close_requested);
  return true;
}

drive_core::Result<void> RecordingPlatform::open(std::string_view path_or_url) {
  std::lock_guard lock(mutex_);
  record("open " + std::string(path_or_url));
  // Unlike notify, the line is recorded before the injected failure, so failed opens still appear
  // in calls().
  if (open_error_) return drive_core::fail(drive_core::Error(*open_error_));
  return {};
}

drive_core::Result<void> RecordingPlatform::set_auto_start(bool enabled) {
  std::lock_guard lock(mutex_);
  // A refused change records nothing and leaves auto_start_ as it was.
  if (auto_start_change_error_) return drive_core::fail(drive_core::Error(*auto_start_change_error_));
  record(enabled ? "auto_start on" : "auto_start off");
  auto_start_ = enabled;
  return {};
}

drive_core::Result<bool> RecordingPlatform::auto_start_enabled() {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed queries are counted too.
  ++auto_start_queries_;
  if (auto_start_query_error_) return drive_core::fail(drive_core::Error(*auto_start_query_error_));
  return auto_start_;
}

void RecordingPlatform::exit(int code) {
  std::lock_guard lock(mutex_);
  record("exit " + std::to_string(code));
}

std::vector<std::string> RecordingPlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingPlatform::calls_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  // Goes through calls() for the locked copy; locking here as well would deadlock.
  for (const std::string& c : calls()) {
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

std::vector<std::string> RecordingPlatform::status_events() const {
  std::vector<std::string> out;
  // 20 is the length of "emit status-changed ", so only the JSON payload remains.
  for (const std::string& c : calls_starting("emit status-changed ")) out.push_back(c.substr(20));
  return out;
}

std::vector<std::string> RecordingPlatform::notifications() const {
  std::vector<std::string> out;
  // 7 strips "notify ", leaving "Title: body".
  for (const std::string& c : calls_starting("notify ")) out.push_back(c.substr(7));
  return out;
}

std::vector<TrayUpdate> RecordingPlatform::tray_updates() const {
  std::lock_guard lock(mutex_);
  return tray_updates_;
}

std::vector<TrayMenuItem> RecordingPlatform::tray_menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

// Handlers, menu, icon, injected errors and flags survive a clear.
void RecordingPlatform::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  tray_updates_.clear();
  auto_start_queries_ = 0;
}

int RecordingPlatform::auto_start_queries() const {
  std::lock_guard lock(mutex_);
  return auto_start_queries_;
}

void RecordingPlatform::click_menu(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.on_menu;
  }
  if (handler) handler(id);
}

void RecordingPlatform::click_icon(TrayIconEvent event) {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.on_icon;
  }
  if (handler) handler(event);
}

bool RecordingPlatform::request_close() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    handler = on_close_;
  }
  // Returns false only when no close handler was registered through intercept_main_window_close.
  if (!handler) return false;
  handler();
  return true;
}

bool RecordingPlatform::window_visible() const {
  std::lock_guard lock(mutex_);
  return window_visible_;
}

}  // namespace corvane::testing
