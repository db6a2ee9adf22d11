/*
 * Asks the session bus's file manager to show one URI and turns any GLib failure into an Error
 * carrying its text; the bus connection and the reply are released on every path that obtained
 * them.
 */
#include "file_manager.hpp"

#include <gio/gio.h>

namespace corvane {
namespace {

constexpr int kAnswerMillis = 10'000;

// Takes ownership of the GError: a remote D-Bus error has its error name stripped so only its text
// remains, the message is copied, then the GError is freed.
drive_core::Error taken(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  drive_core::Error out(error->message);
  g_error_free(error);
  return out;
}

}  // namespace

drive_core::Result<void> show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected(taken(error));
  const gchar* uris[] = {uri.c_str(), nullptr};
  // No startup notification id: the program starts nothing itself.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kAnswerMillis, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return std::unexpected(taken(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace corvane
