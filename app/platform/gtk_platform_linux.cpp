/*
 * Implements the desktop's platform services on GTK. Window show and hide and tray updates run
 * through the shared MainThread, while emit, close interception and build_tray act directly on the
 * caller's thread. Opening a path or URL first picks a URI, then hands it to GIO's default
 * handler. The tray is built once from the menu and keeps the handlers its menu callback reads; it
 * is later updated or dropped on the main loop.
 */
#include "gtk_platform.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "file_manager.hpp"
#include "main_loop.hpp"
#include "mapped_drive.hpp"
#include "mount/mapping.hpp"
#include "page_bridge.hpp"
#include "shown_error.hpp"
#include "text.hpp"

namespace corvane {

namespace {

// The desktop's failures show their whole chain.
template <typename T>
drive_core::Result<T> shown_whole(drive_core::Result<T> r) {
  // Only a failure is rewritten, to the whole chain of its error; a success passes through
  // unchanged.
  if (!r) return drive_core::fail(whole_chain(r.error()));
  return r;
}

TrayImage to_tray_image(const RgbaImage& image) {
  return TrayImage{static_cast<int>(image.width), static_cast<int>(image.height), image.pixels};
}

// One image at its sizes, the default first.
std::vector<TrayImage> to_tray_icon(const RgbaImage& image, const std::vector<RgbaImage>& sizes) {
  // The default image leads, so an empty size list still yields a one-image icon.
  std::vector<TrayImage> icon{to_tray_image(image)};
  for (const RgbaImage& size : sizes) icon.push_back(to_tray_image(size));
  return icon;
}

// The drive's location holds its mount token: it goes to the file manager
// over the session bus, never onto a command line.
drive_core::Result<void> show_drive_location(std::string_view drive_letter, const std::string& location) {
  auto shown = show_in_file_manager(location);
  if (shown) return shown;
  return drive_core::fail(
      "cannot open {} here: GVfs shows the drive in no local folder (its FUSE daemon is not running) and no "
      "file manager answers on the session bus to show it ({})",
      drive_core::trim_white_space(drive_letter), shown.error().message());
}

}  // namespace

// Records the constructing thread as the main thread, so the object must be made on the GTK main
// thread for is_current to mean that.
GtkMainThread::GtkMainThread() : owner_(std::this_thread::get_id()) {}

void GtkMainThread::post(std::function<void()> work) { run_on_main_loop(std::move(work)); }

bool GtkMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

drive_core::Result<void> open_with_default_handler(std::string_view path_or_url) {
  std::string uri;
  // Order matters: openable URLs pass untouched, then drive letters are resolved to their mapping,
  // then anything without "://" is taken as a local path; an empty string, or one with another
  // scheme, is refused.
  if (openable_url(path_or_url)) {
    uri = std::string(path_or_url);
  } else if (drive_core::mount::is_drive_letter(path_or_url)) {
    // A drive letter is no path here: it is the stand-in's mapping.
    DRIVE_TRY_DECLARE(auto mapped, mapped_drive(path_or_url));
    // A drive without a local folder could only be opened by its token-bearing location, so it
    // goes to the file manager over D-Bus instead of a handler.
    if (!mapped.local_folder) return show_drive_location(path_or_url, mapped.uri);
    uri = std::move(mapped.uri);
  } else if (!path_or_url.empty() && path_or_url.find("://") == std::string_view::npos) {
    GError* error = nullptr;
    GFile* file = g_file_new_for_path(std::string(path_or_url).c_str());
    char* file_uri = g_file_get_uri(file);
    g_object_unref(file);
    (void)error;
    uri = file_uri;
    g_free(file_uri);
  } else {
    return drive_core::fail("only folders and http(s) addresses can be opened");
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "no application handles it";
    if (error) g_error_free(error);
    return drive_core::fail(drive_core::Error(std::move(why)));
  }
  return {};
}

GtkPlatform::GtkPlatform(DesktopContext& desktop, std::shared_ptr<MainThread> main_thread, AutoStart autostart)
    : desktop_(desktop),
      main_thread_(std::move(main_thread)),
      autostart_(std::move(autostart)),
      notifier_("Corvane Drive") {}

drive_core::Result<void> GtkPlatform::emit(std::string_view event, std::string_view json_payload) {
  // Parsed without exceptions: a malformed payload comes back discarded and is reported instead of
  // reaching the page.
  nlohmann::json payload = nlohmann::json::parse(json_payload, nullptr, false);
  if (payload.is_discarded()) return drive_core::fail("event payload is not JSON");
  desktop_.window().emit(std::string(event), std::move(payload));
  return {};
}

drive_core::Result<void> GtkPlatform::notify(std::string_view title, std::string_view body) {
  return shown_whole(notifier_.show(title, body));
}

drive_core::Result<void> GtkPlatform::build_tray(std::span<const TrayMenuItem> menu, std::string_view tooltip,
                                                 TrayHandlers handlers) {
  // Stored before the tray exists, since the menu callback reads tray_handlers_ through this.
  tray_handlers_ = std::move(handlers);
  std::vector<TrayIcon::MenuItem> items;
  for (const TrayMenuItem& m : menu) {
    // Separators become items with an empty id and label; other entries keep their id, label and
    // enabled flag.
    items.push_back(m.separator ? TrayIcon::MenuItem{"", "", true} : TrayIcon::MenuItem{m.id, m.label, m.enabled});
  }
  auto icon = default_icon();
  auto tray = TrayIcon::create("com.zellow.drive", items, to_tray_icon(*icon, icon_sizes()), std::string(tooltip),
                               [this](const std::string& id) {
                                 if (tray_handlers_.on_menu) tray_handlers_.on_menu(id);
                               });
  if (!tray) return drive_core::fail(whole_chain(tray.error()));
  // tray_ is replaced only when creation succeeded; a failure leaves any earlier tray in place.
  tray_ = std::move(*tray);
  return {};
}

void GtkPlatform::update_tray(const TrayUpdate& update) {
  // update is copied into the work so the work does not depend on the caller's object; a tray not
  // yet built or already dropped turns the update into a no-op.
  main_thread_->run([this, update] {
    if (!tray_) return;
    tray_->set_tooltip(update.tooltip);
    if (update.icon) tray_->set_icon(to_tray_icon(*update.icon, update.icon_sizes));
    if (update.items) {
      // Only these five menu ids are toggled; other items keep their state.
      tray_->set_enabled("open_mount", update.items->open_mount);
      tray_->set_enabled("mount", update.items->mount);
      tray_->set_enabled("unmount", update.items->unmount);
      tray_->set_enabled("sync", update.items->sync);
      tray_->set_enabled("logout", update.items->logout);
    }
  });
}

void GtkPlatform::hide_tray() {
  // Dropping the indicator takes it off the status-notifier host. Done on a
  // later turn of the loop: Quit comes from the tray's own menu handler,
  // which must not destroy the tray under itself.
  queue_on_main_loop([this] { tray_.reset(); });
}

namespace {

RgbaImage program_icon_image(int size) {
  TrayImage icon = program_icon(size);
  return RgbaImage{static_cast<std::uint32_t>(icon.width), static_cast<std::uint32_t>(icon.height),
                   std::move(icon.pixels)};
}

}  // namespace

std::optional<RgbaImage> GtkPlatform::default_icon() { return program_icon_image(32); }

std::vector<RgbaImage> GtkPlatform::icon_sizes() {
  std::vector<RgbaImage> sizes;
  for (int size : kTrayIconSizes) sizes.push_back(program_icon_image(size));
  return sizes;
}

void GtkPlatform::show_main_window() {
  main_thread_->run([this] { desktop_.window().show(); });
}

void GtkPlatform::hide_main_window() {
  main_thread_->run([this] { desktop_.window().hide(); });
}

bool GtkPlatform::intercept_main_window_close(std::function<void()> on_close_requested) {
  // Set directly on the caller's thread, not posted, and always reported as intercepted.
  desktop_.window().set_close_handler(std::move(on_close_requested));
  return true;
}

drive_core::Result<void> GtkPlatform::open(std::string_view path_or_url) {
  return open_with_default_handler(path_or_url);
}

drive_core::Result<void> GtkPlatform::set_auto_start(bool enabled) {
  return shown_whole(enabled ? autostart_.enable() : autostart_.disable());
}

drive_core::Result<bool> GtkPlatform::auto_start_enabled() { return shown_whole(autostart_.is_enabled()); }

void GtkPlatform::exit(int code) { desktop_.exit(code); }

}  // namespace corvane
