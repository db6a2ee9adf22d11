#pragma once
// Peers that a desktop session provides, played by tests: a service on the
// session bus, and the desktop's default handler of some kinds of files.

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// Owns `name` on the session bus and serves one object at `path` with the
// interface of `xml` (one interface), on a thread and a bus connection of
// its own. Method calls and property reads go to the handlers on that
// thread: on_call answers the reply's parameters (nullptr: none), on_get a
// property's value.
class BusPeer {
 public:
  using OnCall = std::function<GVariant*(GDBusConnection* bus, const std::string& sender, const std::string& method,
                                         GVariant* parameters)>;
  using OnGet = std::function<GVariant*(const std::string& property)>;

  BusPeer(std::string name, std::string path, const char* xml, OnCall on_call, OnGet on_get = {})
      : name_(std::move(name)),
        path_(std::move(path)),
        xml_(xml),
        on_call_(std::move(on_call)),
        on_get_(std::move(on_get)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BusPeer() {
    // Queued into the loop's context, so it also ends a loop not yet running.
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // The name is ours on the bus.
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_, nullptr);
    static const GDBusInterfaceVTable vtable = {&BusPeer::called, &BusPeer::got, nullptr, {}};
    guint object =
        g_dbus_connection_register_object(bus, path_.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(
        bus, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* peer = static_cast<BusPeer*>(self);
          std::lock_guard lock(peer->mutex_);
          peer->owned_ = true;
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  static void called(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* peer = static_cast<BusPeer*>(self);
    g_dbus_method_invocation_return_value(invocation, peer->on_call_(bus, sender, method, parameters));
  }

  static GVariant* got(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer self) {
    auto* peer = static_cast<BusPeer*>(self);
    return peer->on_get_ ? peer->on_get_(property) : nullptr;
  }

  std::string name_;
  std::string path_;
  const char* xml_;
  OnCall on_call_;
  OnGet on_get_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  bool owned_ = false;
};

// Makes a shell script, `script` its body, the desktop's default handler of
// `mime_types` in this session's XDG folders ($XDG_DATA_HOME,
// $XDG_CONFIG_HOME), started with `exec_argument` ("%f", "%U"); the script
// is written into `work`.
inline void register_default_handler(const std::filesystem::path& work, const std::string& script,
                                     const std::string& exec_argument, const std::vector<std::string>& mime_types) {
  namespace fs = std::filesystem;
  const fs::path program = work / "default-handler.sh";
  std::ofstream(program) << "#!/bin/sh\n" << script;
  fs::permissions(program, fs::perms::owner_all);
  const fs::path applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(applications);
  std::ofstream entry(applications / "corvane-test-handler.desktop");
  entry << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << program.string() << " " << exec_argument
        << "\nMimeType=";
  for (const std::string& type : mime_types) entry << type << ";";
  entry << "\n";
  fs::create_directories(std::getenv("XDG_CONFIG_HOME"));
  std::ofstream defaults(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list");
  defaults << "[Default Applications]\n";
  for (const std::string& type : mime_types) defaults << type << "=corvane-test-handler.desktop\n";
}

}  // namespace corvane::testing
