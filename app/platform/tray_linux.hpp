#pragma once
// The tray icon "main" on Linux: an Ayatana application indicator with a
// menu, its title as the tooltip, and an icon painted from RGBA pixels.
//
// The indicator shows icons from files. An icon comes at several sizes, so
// that a desktop whose screen is scaled picks a sharp one: every new image
// is written as an icon theme of its own (PNGs under
// "theme-{n}/hicolor/{size}x{size}/apps/", the default size also at the
// theme's top for a desktop that reads no theme) in
// "corvane-drive-tray-{pid}" in the user's runtime folder, under a fresh
// theme folder and icon name, since desktops cache what they read; the
// previous theme stays for a desktop still reading it, older ones go. An
// image equal to the shown one is neither written nor sent. The destructor
// removes the folder; folders that killed runs left behind are removed when
// the next tray is created. Menu clicks call the handler with the item's id
// on the GTK main thread. Construct, update and destroy on the GTK main
// thread.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "error.hpp"
#include "fs_util.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace corvane {

// An image as 8-bit RGBA rows from the top.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

// The program's icon: a blue rounded square with a white mark, size by size.
TrayImage program_icon(int size);

// The sizes the tray offers besides the default (32): those desktops ask
// for at scale 1, 2 and 3.
inline constexpr int kTrayIconSizes[] = {16, 22, 24, 48, 64, 96};

class TrayIcon {
 public:
  struct MenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool enabled = true;
  };
  using ItemHandler = std::function<void(const std::string& id)>;

  // Builds the indicator with its menu, icon and tooltip. `icon`: one image
  // at its sizes, the default size first, at most one of each size. Errors:
  // no image, or the icon cannot be written.
  static drive_core::Result<std::unique_ptr<TrayIcon>> create(const std::string& id, const std::vector<MenuItem>& menu,
                                                              const std::vector<TrayImage>& icon,
                                                              const std::string& tooltip, ItemHandler on_item);
  ~TrayIcon();

  void set_tooltip(const std::string& text);
  // One image at its sizes, as for create(). Failures are ignored (the icon
  // keeps its last image).
  void set_icon(const std::vector<TrayImage>& icon);
  void set_enabled(const std::string& item_id, bool enabled);

  std::string tooltip() const;
  bool enabled(const std::string& item_id) const;
  GtkWidget* menu() const { return menu_; }
  // The current image as the indicator offers it: the theme folder and the
  // icon's name in it, and the file of one size ("" when it has none).
  std::string icon_theme_path() const;
  std::string icon_name() const;
  std::string icon_file(int size) const;

 private:
  TrayIcon() = default;
  drive_core::Result<void> write_icon(const std::vector<TrayImage>& icon);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  ItemHandler on_item_;
  std::string folder_;
  // Holds the folder's in-use file (shared flock) for the tray's life.
  drive_core::fs_util::Fd in_use_;
  std::vector<TrayImage> shown_;
  unsigned icon_serial_ = 0;
};

}  // namespace corvane
