#pragma once
// What the program's end-to-end tests share (desktop_e2e_test.cpp,
// desktop_ending_e2e_test.cpp): polled waits with generous bounds, the
// program as a child process, the status-notifier watcher a desktop runs
// and its view of the tray menu over D-Bus, and the stand-in's listing.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mount/process_runner.hpp"
#include "session_peers.hpp"

extern char** environ;

namespace corvane::testing {

// Generous bounds: a loaded two-core machine starts WebKit under the
// sanitizers slowly. Conditions are polled; nothing waits a fixed time.
inline constexpr std::chrono::seconds kStartBound{120};
inline constexpr std::chrono::seconds kStepBound{60};

inline bool wait_until(std::chrono::seconds bound, const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with our environment plus `extra` ("NAME=value"),
// standard output and error into `log`. Stopped with SIGTERM if it is
// still running when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra, std::filesystem::path log)
      : log_(std::move(log)) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended.
  std::optional<int> ended() {
    if (pid_ <= 0) return -1;
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_;
  }
  // The wait status, or none when the child is still running after `bound`.
  std::optional<int> wait(std::chrono::seconds bound) {
    wait_until(bound, [&] { return ended().has_value(); });
    return ended();
  }
  std::string output() const { return read_all(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}
// ---- The status-notifier watcher a desktop runs ---------------------------

inline constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Owns org.kde.StatusNotifierWatcher on the session bus, on a thread of its
// own, and remembers the items registered there (bus name and object path).
class Watcher {
 public:
  struct Item {
    std::string service;
    std::string path;
  };

  Watcher()
      : peer_(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
            [this](GDBusConnection* bus, const std::string& sender, const std::string& method, GVariant* parameters) {
              return on_call(bus, sender, method, parameters);
            },
            [this](const std::string& property) { return on_get(property); }) {
    wait_until(kStepBound, [&] { return owned(); });
  }

  bool owned() { return peer_.owned(); }
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  GVariant* on_call(GDBusConnection* bus, const std::string& sender, const std::string& method, GVariant* parameters) {
    if (method == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The item names its object path, or a bus name with the usual path.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    }
    return nullptr;
  }

  GVariant* on_get(const std::string& name) {
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(mutex_);
    for (const Item& item : items_) g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&list);
  }

  std::mutex mutex_;
  std::vector<Item> items_;
  BusPeer peer_;  // last: its thread calls the members above
};

// One entry of an item's dbusmenu.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  bool enabled = true;
};

inline GVariant* bus_call(const std::string& service, const std::string& path, const char* interface,
                          const char* method, GVariant* parameters, std::string* error_text = nullptr) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), interface, method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (error) {
    if (error_text) *error_text = error->message;
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply;
}

// The menu's object path of a status-notifier item ("" when it has none).
inline std::string menu_path(const Watcher::Item& item) {
  GVariant* reply = bus_call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path =
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

// The top level of the menu as the dbusmenu server lays it out.
inline std::vector<MenuEntry> menu_entries(const std::string& service, const std::string& path) {
  std::vector<MenuEntry> entries;
  GVariant* reply = bus_call(service, path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return entries;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

inline std::string net_use(drive_core::mount::SpawnProcessRunner& commands) {
  auto listing = commands.run("net", {"use"});
  return listing ? listing->standard_output : "net use failed: " + listing.error().chain();
}
}  // namespace corvane::testing
