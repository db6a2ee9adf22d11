#pragma once
// Every desktop effect of the shell goes through one interface: events to
// the page, notifications, the tray icon and menu, the main window, the
// shell opener, start at login and leaving the process.
//
// The desktop build implements it with GTK (window, page bridge, tray,
// notifications); tests use the recording fake (app/tests/recording_platform.hpp).
// The shell decides what to show (texts, colours, enabled states: see
// tray_model.hpp); an implementation only carries it out.
//
// Threads: every method may be called from any thread (the main thread or
// any task of the runtime); an implementation that must act on the GUI
// thread posts the work there itself. Methods that can fail return the
// platform's error, its whole story in the outermost message; the shell
// decides whether to drop, log or show it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvane {

// An image as RGBA, 8 bits per channel, rows from the top, no padding:
// pixels.size() == width * height * 4.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  bool operator==(const RgbaImage&) const = default;
};

// One entry of the tray menu, top to bottom. A separator has only
// `separator` set.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;

  bool operator==(const TrayMenuItem&) const = default;
};

// The enabled state of the five menu items that follow the state; "show"
// and "quit" are always enabled.
struct TrayMenuStates {
  bool open_mount = false;
  bool mount = false;
  bool unmount = false;
  bool sync = false;
  bool logout = false;

  bool operator==(const TrayMenuStates&) const = default;
};

// One refresh of the tray: the tooltip always; the image and the menu
// states only when given (a failed status changes the tooltip alone).
// `icon_sizes` are the same image drawn at the other sizes of
// icon_sizes(), in that order, given with `icon`. Failures to apply any of
// it are ignored by the implementation.
struct TrayUpdate {
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::optional<TrayMenuStates> items;
  std::vector<RgbaImage> icon_sizes;
};

enum class TrayIconEvent {
  LeftButtonUp,  // a click with the left button, on release
  Other,         // other buttons, double clicks, enter, move, leave
};

// How the tray's events come back to the shell; called on the main thread.
struct TrayHandlers {
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class PlatformServices {
 public:
  virtual ~PlatformServices() = default;

  // Sends an event with a JSON payload (already serialised; "null" for
  // none) to every listener of the page.
  virtual drive_core::Result<void> emit(std::string_view event, std::string_view json_payload) = 0;

  // Shows a desktop notification with a title and a body, nothing else set.
  virtual drive_core::Result<void> notify(std::string_view title, std::string_view body) = 0;

  // Creates the tray icon "main" with its menu, tooltip and the program's
  // default icon; the menu does not open on a left click. Called once.
  virtual drive_core::Result<void> build_tray(std::span<const TrayMenuItem> menu, std::string_view tooltip,
                                              TrayHandlers handlers) = 0;
  // Applies a refresh; does nothing for parts it cannot find (no tray yet).
  virtual void update_tray(const TrayUpdate& update) = 0;
  // Takes the tray icon off the desktop for good (the program is ending);
  // later refreshes do nothing.
  virtual void hide_tray() = 0;
  // A copy of the program's default window icon; none when the program has
  // none (a configuration fault: the shell stops).
  virtual std::optional<RgbaImage> default_icon() = 0;
  // The same icon drawn at the other sizes the tray offers a desktop whose
  // screen is scaled, so that it shows a sharp one; none unless a platform
  // has them.
  virtual std::vector<RgbaImage> icon_sizes() { return {}; }

  // The window "main": show, un-minimise and focus it (each step's failure
  // ignored); hide it. Nothing happens when the window does not exist.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // From now on a close request of the window "main" is refused (the window
  // stays alive) and `on_close_requested` runs on the main thread instead.
  // False when there is no such window.
  virtual bool intercept_main_window_close(std::function<void()> on_close_requested) = 0;

  // Opens a path (a folder in the file browser) or an http(s) address with
  // the system's default handler.
  virtual drive_core::Result<void> open(std::string_view path_or_url) = 0;

  // Start at login, launched with the one argument "--minimized".
  virtual drive_core::Result<void> set_auto_start(bool enabled) = 0;
  virtual drive_core::Result<bool> auto_start_enabled() = 0;

  // Asks the application to end its event loop and exit with the code.
  virtual void exit(int code) = 0;
};

}  // namespace corvane
