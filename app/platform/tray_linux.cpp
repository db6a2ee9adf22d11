/*
 * Shows the program in the desktop's tray through an Ayatana application indicator. create builds
 * a GTK menu whose activated items call the stored handler with their id, then writes the icon and
 * gives the indicator its theme folder and icon name. Icons are PNG files in a per-process folder
 * in the user's runtime directory. Each write_icon goes to a new numbered theme folder, after
 * which theme folders other than the new and previous ones are removed. The folder's in-use file,
 * or for a folder without one the pid in its name, tells later runs which folders are leftovers;
 * program_icon paints the default image in code.
 */
#include "tray_linux.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "fs_util.hpp"

namespace corvane {

namespace fs = std::filesystem;

// Paints a rounded square: each pixel centre is clamped into the rectangle inset by the radius,
// and the pixel is kept when it lies within the radius of that point. For size 32 the radius is 8,
// so pixel (0,0), with its centre at (0.5,0.5), lies about 10.6 from (8,8) and stays transparent.
TrayImage program_icon(int size) {
  TrayImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  const double radius = size * 0.25;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Distance outside the rounded square's inner rectangle.
      const double cx = std::clamp(x + 0.5, radius, size - radius);
      const double cy = std::clamp(y + 0.5, radius, size - radius);
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d > radius) continue;
      std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      // t runs from 0 at the top-left to just under 1 at the bottom-right, which shades the fill
      // diagonally.
      const double t = (x + y) / (2.0 * size);
      p[0] = static_cast<std::uint8_t>(37 - 8 * t);  // #2563eb to #1d4ed8
      p[1] = static_cast<std::uint8_t>(99 - 21 * t);
      p[2] = static_cast<std::uint8_t>(235 - 19 * t);
      p[3] = 255;
      // A white ring as the mark.
      const double r = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
      // The ring lies between 0.2 and 0.3 of the size from the centre, 6.4 to 9.6 pixels for size
      // 32, and is drawn only where the square is filled.
      if (r > size * 0.2 && r < size * 0.3) p[0] = p[1] = p[2] = 255;
    }
  }
  return image;
}

namespace {

// Folder names end in the creating pid, which remove_leftover_folders reads back.
constexpr std::string_view kFolderPrefix = "corvane-drive-tray-";
// Held (shared flock) by the live tray in its folder.
constexpr std::string_view kInUseName = "in-use";
// The icon theme of image n is "theme-n" in the folder; its icon's name is
// "corvane-drive-n".
constexpr std::string_view kThemePrefix = "theme-";
constexpr std::string_view kIconPrefix = "corvane-drive-";

bool same_image(const TrayImage& a, const TrayImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// Requires the buffer to hold exactly width*height RGBA bytes before GdkPixbuf reads it.
bool well_formed(const TrayImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * image.height * 4;
}

drive_core::Result<void> write_png(const TrayImage& image, const fs::path& file) {
  // Wraps the pixels with no destroy function and a packed stride of width*4, so the pixbuf must
  // not outlive `image`.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved) return {};
  // The GError may be absent on failure, hence the fallback text.
  std::string why = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return drive_core::fail("write tray icon {}: {}", file.string(), why);
}

// Writes one image at its sizes as the icon theme `theme` with the icon
// `name`: hicolor/{w}x{h}/apps/{name}.png per size, and the default size
// (the first) as {name}.png at the top.
drive_core::Result<void> write_icon_theme(const std::vector<TrayImage>& icon, const fs::path& theme,
                                          const std::string& name) {
  std::error_code ec;
  fs::create_directories(theme, ec);
  if (ec) return drive_core::fail("create tray icon theme {}: {}", theme.string(), ec.message());
  // icon.front() is the default size; write_icon rejects an empty vector before calling this.
  DRIVE_TRY(write_png(icon.front(), theme / (name + ".png")));
  for (const TrayImage& image : icon) {
    // For example, a 24x24 image goes to theme/hicolor/24x24/apps/{name}.png; two images of the
    // same size would write the same file.
    const fs::path apps =
        theme / "hicolor" / (std::to_string(image.width) + "x" + std::to_string(image.height)) / "apps";
    fs::create_directories(apps, ec);
    if (ec) return drive_core::fail("create tray icon theme {}: {}", apps.string(), ec.message());
    DRIVE_TRY(write_png(image, apps / (name + ".png")));
  }
  return {};
}

// Removes the icon folders that earlier runs of ours left in `runtime`
// (killed before their destructor ran): those whose in-use file nobody
// holds, and, without one, those whose process is gone.
void remove_leftover_folders(const fs::path& runtime) {
  std::error_code ec;
  // Errors land in `ec` and skip entries rather than abort the scan; an unreadable runtime folder
  // yields no entries.
  for (const auto& entry : fs::directory_iterator(runtime, ec)) {
    const std::string name = entry.path().filename().string();
    // Symlinks are skipped, and so below are folders owned by another effective user, so only this
    // user's own tray folders can be removed.
    if (!name.starts_with(kFolderPrefix) || entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    const fs::path in_use = entry.path() / kInUseName;
    if (fs::exists(in_use, ec)) {
      drive_core::fs_util::remove_orphans(entry.path(), [](std::string_view n) { return n == kInUseName; });
      // After remove_orphans, the folder is kept only if its in-use file still exists.
      if (fs::exists(in_use, ec)) continue;  // a live tray holds it
    } else {
      const std::string pid = name.substr(kFolderPrefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      // Signal 0 only probes: success or EPERM means a process with that pid exists, so the folder
      // is kept.
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno == EPERM) continue;
    }
    fs::remove_all(entry.path(), ec);
  }
}

// `data` is the address of the tray's on_item_, registered in create; an empty handler is skipped.
void on_activate(GtkMenuItem* item, gpointer data) {
  auto* handler = static_cast<TrayIcon::ItemHandler*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-item-id"));
  if (id && *handler) (*handler)(id);
}

}  // namespace

// The folder and its in-use file exist before write_icon writes there. On any early return, the
// unique_ptr's destructor unrefs what was built and removes the folder.
drive_core::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& id, const std::vector<MenuItem>& menu,
                                                               const std::vector<TrayImage>& icon,
                                                               const std::string& tooltip, ItemHandler on_item) {
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->on_item_ = std::move(on_item);
  const fs::path runtime = g_get_user_runtime_dir();
  remove_leftover_folders(runtime);
  tray->folder_ = (runtime / (std::string(kFolderPrefix) + std::to_string(::getpid()))).string();
  std::error_code ec;
  fs::create_directories(tray->folder_, ec);
  if (ec) return drive_core::fail("create tray icon folder {}: {}", tray->folder_, ec.message());
  auto in_use = drive_core::fs_util::OwnedTempFile::create(fs::path(tray->folder_) / kInUseName);
  if (!in_use) return std::unexpected(std::move(in_use.error()).context("mark the tray icon folder in use"));
  tray->in_use_ = in_use->keep();

  tray->menu_ = gtk_menu_new();
  // Sinks the floating reference, so the tray owns the menu and the destructor's unref frees it.
  g_object_ref_sink(tray->menu_);
  for (const MenuItem& m : menu) {
    // An empty id makes a separator, which gets no id data, no handler and no entry in items_.
    GtkWidget* item = m.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(m.label.c_str());
    if (!m.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "corvane-item-id", g_strdup(m.id.c_str()), g_free);
      gtk_widget_set_sensitive(item, m.enabled);
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), &tray->on_item_);
      // With a duplicate id, items_ keeps only the last item, while both items stay in the menu.
      tray->items_[m.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), item);
    gtk_widget_show(item);
  }

  // The empty icon name is replaced by write_icon on the next line.
  tray->indicator_ = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  DRIVE_TRY(tray->write_icon(icon));
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_title(tray->indicator_, tooltip.c_str());
  // The indicator protocol has no left click; a middle click shows the window.
  if (auto it = tray->items_.find("show"); it != tray->items_.end()) {
    // Middle click activates the "show" item, if the menu has one.
    app_indicator_set_secondary_activate_target(tray->indicator_, it->second);
  }
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

// Unrefs the indicator before the menu it shows, then removes the folder; in_use_ closes with the
// members after that.
TrayIcon::~TrayIcon() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

drive_core::Result<void> TrayIcon::write_icon(const std::vector<TrayImage>& icon) {
  // Every image is checked before anything is written, so a bad image leaves the shown icon and
  // the folder unchanged.
  if (icon.empty()) return drive_core::fail("tray icon has no image");
  for (const TrayImage& image : icon) {
    if (!well_formed(image)) {
      return drive_core::fail("tray icon of {}x{} has {} bytes", image.width, image.height, image.pixels.size());
    }
  }
  // A fresh theme and name each time: desktops cache the icons they read.
  const std::string serial = std::to_string(icon_serial_++);
  const fs::path theme = fs::path(folder_) / (std::string(kThemePrefix) + serial);
  const std::string name = std::string(kIconPrefix) + serial;
  // A partly written theme is removed rather than left in the folder.
  if (auto written = write_icon_theme(icon, theme, name); !written) {
    std::error_code ec;
    fs::remove_all(theme, ec);
    return written;
  }
  // Read before the indicator switches, so that the theme shown until now is known and kept.
  const fs::path previous = icon_theme_path();
  app_indicator_set_icon_theme_path(indicator_, theme.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), "Corvane Drive");
  shown_ = icon;
  // The theme shown until now stays for a desktop still reading it.
  std::error_code ec;
  // Removes every theme folder except the new and previous ones, so at most two remain; the in-use
  // file does not match the prefix.
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const fs::path& path = entry.path();
    if (path.filename().string().starts_with(kThemePrefix) && path != theme && path != previous) {
      fs::remove_all(path, ec);
    }
  }
  return {};
}

void TrayIcon::set_tooltip(const std::string& text) {
  // Skips the call when the title already matches.
  if (text != tooltip()) app_indicator_set_title(indicator_, text.c_str());
}

// Compares the shown images size by size; a different count counts as a change.
void TrayIcon::set_icon(const std::vector<TrayImage>& icon) {
  // Unchanged: no new file, and nothing sent to the indicator host.
  if (std::equal(icon.begin(), icon.end(), shown_.begin(), shown_.end(), same_image)) return;
  (void)write_icon(icon);
}

void TrayIcon::set_enabled(const std::string& item_id, bool enabled) {
  if (auto it = items_.find(item_id); it != items_.end()) gtk_widget_set_sensitive(it->second, enabled);
}

std::string TrayIcon::tooltip() const {
  const char* title = app_indicator_get_title(indicator_);
  return title ? title : "";
}

std::string TrayIcon::icon_theme_path() const {
  const char* path = app_indicator_get_icon_theme_path(indicator_);
  return path ? path : "";
}

std::string TrayIcon::icon_name() const {
  const char* name = app_indicator_get_icon(indicator_);
  return name ? name : "";
}

std::string TrayIcon::icon_file(int size) const {
  const std::string edge = std::to_string(size);
  const fs::path file = fs::path(icon_theme_path()) / "hicolor" / (edge + "x" + edge) / "apps" / (icon_name() + ".png");
  std::error_code ec;
  // Empty when no theme is set or no image of that size was written.
  return !icon_theme_path().empty() && fs::exists(file, ec) ? file.string() : "";
}

bool TrayIcon::enabled(const std::string& item_id) const {
  auto it = items_.find(item_id);
  return it != items_.end() && gtk_widget_get_sensitive(it->second);
}

}  // namespace corvane
