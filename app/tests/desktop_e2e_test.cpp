// The program itself, end to end on a virtual display: the test build of
// corvane-drive (its official API is the fake cloud service on 127.0.0.1
// over HTTPS) loads its embedded page, is signed in and mounts the drive
// through that page, shows the "mounted" notification, answers a second
// start and quits from its tray menu.
//
// Every step goes the way a person's desktop goes:
// - the page is driven by the engine's own WebDriver (WebKitWebDriver,
//   attached to the program's remote inspector address): script run in the
//   page clicks its buttons and reads its state through its bridge;
// - the notification is read from python3-dbusmock's notification daemon;
// - the window is closed with the WM_DELETE_WINDOW message a window manager
//   sends, and seen shown again through the X server;
// - the tray menu is reached as a desktop's status-notifier host reaches
//   it: this test owns org.kde.StatusNotifierWatcher, takes the item the
//   program registers there, reads its "Menu" and sends the dbusmenu
//   "clicked" event to the "Quit" entry.
//
// Runs through tools/run_desktop_e2e.sh: a private GVfs session bus with a
// Secret Service on it, under xvfb-run. E2E_PROGRAM and E2E_API_CA_FILE are
// fixed by the build (app/tests/CMakeLists.txt).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "credentials.hpp"
#include "fake_cloud.hpp"
#include "fake_drive.hpp"
#include "free_port.hpp"
#include "net_listing.hpp"
#include "paths.hpp"
#include "mount/process_runner.hpp"
#include "single_instance.hpp"
#include "x_window.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::FakeCloud;
using drive_core::testing::FakeDrive;
using drive_core::testing::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

// Generous bounds: a loaded two-core machine starts WebKit under the
// sanitizers slowly. Conditions are polled; nothing waits a fixed time.
constexpr auto kStartBound = 120s;
constexpr auto kStepBound = 60s;

bool wait_until(std::chrono::seconds bound, const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}


std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with our environment plus `extra` ("NAME=value"),
// standard output and error into `log`. Stopped with SIGTERM if it is
// still running when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& extra, fs::path log) : log_(std::move(log)) {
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
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "wait status " + std::to_string(*status);
}

// ---- WebDriver -----------------------------------------------------------

class WebDriver {
 public:
  explicit WebDriver(std::uint16_t port) : http_("127.0.0.1", port) {
    http_.set_connection_timeout(5);
    http_.set_read_timeout(60);
  }

  // Opens a session on the program the driver was pointed at; false while
  // the program's inspector is not there yet.
  bool start_session() {
    json reply = call("/session", {{"capabilities", {{"alwaysMatch", json::object()}}}});
    if (!reply.contains("sessionId")) return false;
    session_ = reply["sessionId"];
    return true;
  }

  // Runs `body` as the body of a function in the page; its return value.
  json run(const std::string& body) { return call(path("/execute/sync"), {{"script", body}, {"args", json::array()}}); }

  // Runs `body` with `done` bound to the callback that answers.
  json run_async(const std::string& body) {
    return call(path("/execute/async"),
                {{"script", "const done = arguments[arguments.length - 1];\n" + body}, {"args", json::array()}});
  }

  // A command of the program, through the page's bridge: {"ok": answer} or
  // {"error": text}.
  json invoke(const std::string& command) {
    return run_async("window.corvaneBridge.invoke(" + json(command).dump() +
                     ").then((ok) => done({ ok }), (e) => done({ error: String(e && e.message || e) }));");
  }

 private:
  std::string path(const std::string& rest) const { return "/session/" + session_ + rest; }

  json call(const std::string& target, const json& body) {
    httplib::Result r = http_.Post(target, body.dump(), "application/json");
    if (!r) return json{{"error", "no answer from the WebDriver"}};
    json reply = json::parse(r->body, nullptr, false);
    if (reply.is_discarded() || !reply.contains("value")) return json{{"error", r->body}};
    return reply["value"];
  }

  httplib::Client http_;
  std::string session_;
};

// ---- The status-notifier watcher a desktop runs ---------------------------

constexpr const char* kWatcherXml = R"(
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

  Watcher() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
    wait_until(kStepBound, [&] { return owned(); });
  }
  ~Watcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    guint object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                     this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* w = static_cast<Watcher*>(self);
          std::lock_guard lock(w->mutex_);
          w->owned_ = true;
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context_);
  }

  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // The item names its object path, or a bus name with the usual path.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      {
        std::lock_guard lock(w->mutex_);
        w->items_.push_back(item);
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    std::string_view name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(w->mutex_);
    for (const Item& item : w->items_) g_variant_builder_add(&list, "s", (item.service + item.path).c_str());
    return g_variant_builder_end(&list);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  bool owned_ = false;
  std::vector<Item> items_;
};

// One entry of an item's dbusmenu.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  bool enabled = true;
};

GVariant* bus_call(const std::string& service, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, std::string* error_text = nullptr) {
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
std::string menu_path(const Watcher::Item& item) {
  GVariant* reply = bus_call(item.service, item.path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

// The top level of the menu as the dbusmenu server lays it out.
std::vector<MenuEntry> menu_entries(const std::string& service, const std::string& path) {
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

// ---- The test -------------------------------------------------------------

// Whether the page shows the element with this id (its style sheet hides
// what the page marks hidden).
bool shown(WebDriver& page, const std::string& id) {
  return page.run("return getComputedStyle(document.getElementById(" + json(id).dump() + ")).display") != "none";
}

std::string net_use(drive_core::mount::SpawnProcessRunner& commands) {
  auto listing = commands.run("net", {"use"});
  return listing ? listing->standard_output : "net use failed: " + listing.error().chain();
}

TEST(DesktopEndToEnd, SignInMountNotifySecondStartAndQuitFromTheTray) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_desktop_e2e.sh";
  ASSERT_NE(std::getenv("WITH_GVFS_DIR"), nullptr) << "run through run_desktop_e2e.sh";
  const fs::path work = fs::path(std::getenv("WITH_GVFS_DIR")) / "desktop-e2e";
  fs::create_directories(work);
  const fs::path program = E2E_PROGRAM;

  // The service, its certificate where the test build of the program
  // trusts it, and the settings file a person's earlier run would leave:
  // the service's address and a free port for the drive's WebDAV server.
  FakeCloud cloud(FakeCloud::Scheme::Https);
  FakeDrive drive(cloud);
  drive.add_file("Welcome.txt", "Hello from the fake drive.\n");
  drive.add_folder("Jobs");
  cloud.on("POST", "/auth/login",
           Reply{.body = FakeCloud::envelope({{"token", "tok-DESKTOP-E2E"},
                                              {"user", {{"email", "ana@shop.example"},
                                                        {"company", {{"id", "c1"}, {"name", "Stone Co"}}}}}})});
  fs::copy_file(cloud.ca_file(), E2E_API_CA_FILE, fs::copy_options::overwrite_existing);
  const drive_core::Paths paths = drive_core::Paths::from_environment();
  drive_core::AppConfig config = drive_core::AppConfig::defaults(paths);
  config.api_base_url = cloud.base_url();
  config.webdav_port = free_loopback_port();
  ASSERT_TRUE(config.save(paths).has_value());

  const fs::path notifications = work / "notifications.log";
  Child daemon({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", notifications.string()},
               {}, work / "dbusmock.log");
  Watcher watcher;
  ASSERT_TRUE(watcher.owned()) << "the status-notifier watcher could not take its bus name";

  // The shipped program's single-instance name is taken, as when the same
  // user runs Corvane Drive here (the test holds it when nothing does, and
  // answers no handover): the test build has an identifier of its own and
  // starts, and answers its own second start, all the same.
  auto shipped_guard = SingleInstance::acquire(single_instance_name("com.zellow.drive", ::getuid()), {"e2e"});
  ASSERT_TRUE(shipped_guard.has_value()) << shipped_guard.error().chain();

  const std::uint16_t inspector_port = free_loopback_port();
  const std::vector<std::string> program_env = {
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port)};
  Child first({program.string()}, program_env, work / "program.log");
  ASSERT_GT(first.pid(), 0);

  const std::uint16_t driver_port = free_loopback_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                "--target=127.0.0.1:" + std::to_string(inspector_port)},
               {}, work / "webdriver.log");
  WebDriver page(driver_port);
  ASSERT_TRUE(wait_until(kStartBound, [&] { return first.ended() || page.start_session(); }))
      << "no WebDriver session\nprogram:\n" << first.output() << "\nwebdriver:\n" << driver.output();
  ASSERT_FALSE(first.ended()) << describe(first.ended()) << "\n" << first.output();

  // The embedded page, with its script and its style sheet, shows the
  // signed-out state it read from the program.
  ASSERT_TRUE(wait_until(kStepBound, [&] {
    return page.run("return document.readyState") == "complete" &&
           page.run("return document.getElementById('status-title').textContent") == "Not connected";
  })) << page.run("return document.documentElement.outerHTML");
  EXPECT_EQ(page.run("return location.href"), "corvane://app/index.html");
  EXPECT_EQ(page.run("return document.title"), "Corvane Drive");
  EXPECT_FALSE(shown(page, "drive-section"));
  EXPECT_TRUE(shown(page, "login-section"));
  EXPECT_EQ(page.run("return document.getElementById('api-url').value"), cloud.base_url());

  // Sign in as the person does: email, password, the button.
  page.run(R"(
    document.getElementById('email').value = 'ana@shop.example';
    document.getElementById('password').value = 'pw';
    document.getElementById('login-btn').click();)");
  ASSERT_TRUE(wait_until(kStepBound, [&] { return shown(page, "drive-section"); }))
      << page.run("return document.getElementById('error').textContent") << "\n" << first.output();
  EXPECT_FALSE(shown(page, "login-section"));
  EXPECT_EQ(page.run("return document.getElementById('subtitle').textContent"), "ana@shop.example");
  drive_core::CredentialStore credentials(drive_core::make_platform_credential_backend());
  EXPECT_EQ(credentials.read_api_token().value_or("none"), "tok-DESKTOP-E2E");
  EXPECT_EQ(credentials.read_company_id().value_or("none"), "c1");

  // Mount with the page's button: the drive is mapped through the
  // stand-ins beside the program and answers through GVfs.
  page.run("document.getElementById('mount-btn-primary').click();");
  ASSERT_TRUE(wait_until(kStepBound, [&] { return shown(page, "unmount-btn"); }))
      << page.run("return document.getElementById('error').textContent") << "\n" << first.output();
  EXPECT_FALSE(shown(page, "mount-cta"));
  json state = page.invoke("get_state");
  EXPECT_EQ(state["ok"]["mounted"], true) << state.dump();
  EXPECT_EQ(state["ok"]["logged_in"], true) << state.dump();
  drive_core::mount::SpawnProcessRunner commands({program.parent_path()});
  const std::string listing = net_use(commands);
  const auto dav = mapped_dav_url(listing);
  ASSERT_TRUE(dav.has_value()) << listing;
  auto read = commands.run("gio", {"cat", *dav + "Welcome.txt"});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->standard_output, "Hello from the fake drive.\n") << read->standard_error;

  // The notification daemon was asked to show the mount.
  EXPECT_TRUE(wait_until(kStepBound, [&] {
    return read_all(notifications).find("\"Corvane Drive mounted\" \"Open files at R:\"") != std::string::npos;
  })) << read_all(notifications);

  // Closing the window hides it; a second start ends at once with 0 and
  // the first shows its window again.
  XDisplay x;
  ASSERT_TRUE(x.open());
  XDisplay::Window window = 0;
  ASSERT_TRUE(wait_until(kStepBound, [&] { return (window = x.find(first.pid(), "Corvane Drive")) != 0; }));
  ASSERT_TRUE(x.viewable(window));
  x.request_close(window);
  ASSERT_TRUE(wait_until(kStepBound, [&] { return !x.viewable(window); })) << "closing did not hide the window";
  EXPECT_FALSE(first.ended()) << "closing the window ended the program";
  Child second({program.string()}, program_env, work / "second.log");
  const std::optional<int> second_status = second.wait(kStepBound);
  EXPECT_TRUE(second_status && WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0)
      << describe(second_status) << "\n" << second.output();
  EXPECT_TRUE(wait_until(kStepBound, [&] { return x.viewable(window); })) << "the second start did not show the window";

  // The tray menu as the desktop sees it: mounted, so Unmount is offered
  // and Mount is not; then its Quit.
  ASSERT_TRUE(wait_until(kStepBound, [&] { return !watcher.items().empty(); })) << "no tray item registered";
  const Watcher::Item item = watcher.items().back();
  const std::string menu = menu_path(item);
  ASSERT_FALSE(menu.empty()) << item.service << " " << item.path;
  std::vector<MenuEntry> entries;
  auto entry = [&](const std::string& label) -> const MenuEntry* {
    for (const MenuEntry& e : entries) {
      if (e.label == label) return &e;
    }
    return nullptr;
  };
  ASSERT_TRUE(wait_until(kStepBound, [&] {
    entries = menu_entries(item.service, menu);
    return entry("Quit") && entry("Mount Drive") && !entry("Mount Drive")->enabled && entry("Unmount Drive") &&
           entry("Unmount Drive")->enabled;
  })) << entries.size() << " menu entries";

  std::string error;
  GVariant* clicked = bus_call(item.service, menu, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", entry("Quit")->id, "clicked", g_variant_new_int32(0), 0u),
                               &error);
  ASSERT_NE(clicked, nullptr) << error;
  g_variant_unref(clicked);
  const std::optional<int> quit_status = first.wait(kStepBound);
  EXPECT_TRUE(quit_status && WIFEXITED(*quit_status) && WEXITSTATUS(*quit_status) == 0)
      << describe(quit_status) << "\n" << first.output();
  // Quit took the drive down with it.
  EXPECT_EQ(net_use(commands).find("R:"), std::string::npos) << net_use(commands);
}

// The shipped program never serves the engine's inspector (the page and its
// bridge, over TCP, to any local user), whatever its environment asks for.
TEST(DesktopEndToEnd, TheShippedProgramOpensNoInspectorWhateverItsEnvironmentSays) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_desktop_e2e.sh";
  ASSERT_NE(std::getenv("WITH_GVFS_DIR"), nullptr) << "run through run_desktop_e2e.sh";
  const fs::path work = fs::path(std::getenv("WITH_GVFS_DIR")) / "desktop-e2e-shipped";
  fs::create_directories(work);
  const std::uint16_t remote = free_loopback_port();
  const std::uint16_t web = free_loopback_port();
  Child program({E2E_SHIPPED_PROGRAM},
                {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(remote),
                 "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(web)},
                work / "program.log");
  ASSERT_GT(program.pid(), 0);
  // The engine opens an inspector, when it does, before the window exists.
  XDisplay x;
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(wait_until(kStartBound, [&] { return program.ended() || x.find(program.pid(), "Corvane Drive") != 0; }))
      << program.output();
  const std::optional<int> status = program.ended();
  if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    GTEST_SKIP() << "a Corvane Drive of this user runs here and took the start over";
  }
  ASSERT_FALSE(status) << describe(status) << "\n" << program.output();
  EXPECT_FALSE(loopback_port_listening(remote)) << "WEBKIT_INSPECTOR_SERVER was honoured";
  EXPECT_FALSE(loopback_port_listening(web)) << "WEBKIT_INSPECTOR_HTTP_SERVER was honoured";
}

}  // namespace
}  // namespace corvane::testing
