#pragma once
// The tray icon "main" on Linux: an Ayatana application indicator with a
// menu, its title as the tooltip, and an icon painted from RGBA pixels.
//
// The indicator shows icons from files, so every new image is written as a
// PNG into "corvane-drive-tray-{pid}" in the user's runtime folder under a
// fresh name; an image equal to the shown one is neither written nor sent.
// The destructor removes the folder; folders that killed runs left behind
// are removed when the next tray is created. Menu clicks call
// the handler with the item's id on the GTK main thread. Construct, update
// and destroy on the GTK main thread.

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

class TrayIcon {
 public:
  struct MenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool enabled = true;
  };
  using ItemHandler = std::function<void(const std::string& id)>;

  // Builds the indicator with its menu, icon and tooltip. Errors: the icon
  // cannot be written.
  static drive_core::Result<std::unique_ptr<TrayIcon>> create(const std::string& id,
                                                              const std::vector<MenuItem>& menu,
                                                              const TrayImage& icon,
                                                              const std::string& tooltip,
                                                              ItemHandler on_item);
  ~TrayIcon();

  void set_tooltip(const std::string& text);
  // Failures are ignored (the icon keeps its last image).
  void set_icon(const TrayImage& image);
  void set_enabled(const std::string& item_id, bool enabled);

  std::string tooltip() const;
  bool enabled(const std::string& item_id) const;
  // The indicator's menu and the file of its current image.
  GtkWidget* menu() const { return menu_; }
  std::string icon_file() const;

 private:
  TrayIcon() = default;
  drive_core::Result<void> write_icon(const TrayImage& image);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  ItemHandler on_item_;
  std::string folder_;
  // Holds the folder's in-use file (shared flock) for the tray's life.
  drive_core::fs_util::Fd in_use_;
  TrayImage shown_;
  unsigned icon_serial_ = 0;
};

}  // namespace corvane
