#pragma once
// A recording stand-in for the desktop: every platform call becomes one
// line in calls() ("emit status-changed {...}", "notify Title: body",
// "show", "hide", "hide_tray", "open R:", "auto_start on", "exit 0", ...), the tray's
// builds and refreshes are kept whole, and each failure a test needs can be
// switched on. Start at login is a flag in memory. The default icon is 32 by
// 32 opaque grey, its one other size 64 by 64. Thread-safe: the shell calls
// it from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace corvane::testing {

class RecordingPlatform final : public PlatformServices {
 public:
  RecordingPlatform();

  // Failures to inject (the text is the platform's error).
  void fail_notify(std::optional<std::string> error) { set(notify_error_, std::move(error)); }
  void fail_auto_start_query(std::optional<std::string> error) { set(auto_start_query_error_, std::move(error)); }
  void fail_auto_start_change(std::optional<std::string> error) { set(auto_start_change_error_, std::move(error)); }
  void fail_open(std::optional<std::string> error) { set(open_error_, std::move(error)); }
  void fail_tray(std::optional<std::string> error) { set(tray_error_, std::move(error)); }
  void set_icon(std::optional<RgbaImage> icon);
  void set_has_window(bool has);

  drive_core::Result<void> emit(std::string_view event, std::string_view json_payload) override;
  drive_core::Result<void> notify(std::string_view title, std::string_view body) override;
  drive_core::Result<void> build_tray(std::span<const TrayMenuItem> menu, std::string_view tooltip,
                                      TrayHandlers handlers) override;
  void update_tray(const TrayUpdate& update) override;
  void hide_tray() override;
  std::optional<RgbaImage> default_icon() override;
  std::vector<RgbaImage> icon_sizes() override;
  void show_main_window() override;
  void hide_main_window() override;
  bool intercept_main_window_close(std::function<void()> on_close_requested) override;
  drive_core::Result<void> open(std::string_view path_or_url) override;
  drive_core::Result<void> set_auto_start(bool enabled) override;
  drive_core::Result<bool> auto_start_enabled() override;
  void exit(int code) override;

  // Every call, in order.
  std::vector<std::string> calls() const;
  // The calls that start with `prefix`.
  std::vector<std::string> calls_starting(std::string_view prefix) const;
  // Payloads of the "status-changed" events, in order.
  std::vector<std::string> status_events() const;
  std::vector<std::string> notifications() const;
  std::vector<TrayUpdate> tray_updates() const;
  std::vector<TrayMenuItem> tray_menu() const;
  // How often start at login was asked (once per status snapshot).
  int auto_start_queries() const;
  // Forgets the calls, the tray's refreshes and the queries counted.
  void clear();

  // What the desktop would do on its own events.
  void click_menu(std::string_view id);
  void click_icon(TrayIconEvent event);
  // A close request of the window: true when it was refused.
  bool request_close();
  bool window_visible() const;

 private:
  void set(std::optional<std::string>& slot, std::optional<std::string> value);
  void record(std::string line);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<TrayUpdate> tray_updates_;
  std::vector<TrayMenuItem> menu_;
  TrayHandlers handlers_;
  std::function<void()> on_close_;
  std::optional<RgbaImage> icon_;
  bool has_window_ = true;
  bool window_visible_ = true;
  bool auto_start_ = false;
  int auto_start_queries_ = 0;
  std::optional<std::string> notify_error_, auto_start_query_error_, auto_start_change_error_, open_error_, tray_error_;
};

}  // namespace corvane::testing
