#pragma once
// The shell's platform services on a Linux desktop: the page window and its
// bridge (WebKitGTK), the tray indicator, libnotify, the desktop's default
// handlers, the XDG autostart entry and the GTK main loop.
//
// Every method may be called from any thread; work on GTK objects is posted
// to the main thread (GtkMainThread). The object lives as long as the
// desktop context it was made for.

#include <memory>
#include <mutex>

#include "autostart.hpp"
#include "desktop_run.hpp"
#include "notify.hpp"
#include "platform.hpp"
#include "runtime.hpp"
#include "tray_linux.hpp"

namespace corvane {

// The GTK main loop's thread as the shell's main-thread executor; posts
// through run_on_main_loop (main_loop.hpp).
class GtkMainThread final : public MainThread {
 public:
  GtkMainThread();
  void post(std::function<void()> work) override;
  bool is_current() const override;

 private:
  std::thread::id owner_;
};

// Opens a local path or an http(s) address with the desktop's default
// handler; other schemes are refused. A drive letter ("R:") opens the
// drive mapped there (mapped_drive.hpp).
drive_core::Result<void> open_with_default_handler(std::string_view path_or_url);

class GtkPlatform final : public PlatformServices {
 public:
  GtkPlatform(DesktopContext& desktop, std::shared_ptr<MainThread> main_thread, AutoStart autostart);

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

 private:
  DesktopContext& desktop_;
  std::shared_ptr<MainThread> main_thread_;
  AutoStart autostart_;
  DesktopNotifier notifier_;
  std::unique_ptr<TrayIcon> tray_;  // main thread only
  TrayHandlers tray_handlers_;
};

}  // namespace corvane
