// The program itself, end to end on a virtual display: the test build of
// corvane-drive (its official API is the fake cloud service on 127.0.0.1
// over HTTPS) loads its embedded page, is signed in and mounts the drive
// through that page, shows the "mounted" notification, answers a second
// start and quits from its tray menu; and that Quit and SIGTERM end it at
// once while a sign-in still waits for the service.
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
#include "desktop_e2e_support.hpp"
#include "fake_cloud.hpp"
#include "fake_drive.hpp"
#include "free_port.hpp"
#include "net_listing.hpp"
#include "paths.hpp"
#include "mount/process_runner.hpp"
#include "single_instance.hpp"
#include "x_window.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::FakeCloud;
using drive_core::testing::FakeDrive;
using drive_core::testing::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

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

// ---- The test -------------------------------------------------------------

// Whether the page shows the element with this id (its style sheet hides
// what the page marks hidden).
bool shown(WebDriver& page, const std::string& id) {
  return page.run("return getComputedStyle(document.getElementById(" + json(id).dump() + ")).display") != "none";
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
           Reply{.body = FakeCloud::envelope(
                     {{"token", "tok-DESKTOP-E2E"},
                      {"user", {{"email", "ana@shop.example"}, {"company", {{"id", "c1"}, {"name", "Stone Co"}}}}}})});
  fs::copy_file(cloud.ca_file(), E2E_API_CA_FILE, fs::copy_options::overwrite_existing);
  const drive_core::Paths paths = drive_core::Paths::from_environment();
  drive_core::AppConfig config = drive_core::AppConfig::defaults(paths);
  config.api_base_url = cloud.base_url();
  config.webdav_port = free_loopback_port();
  ASSERT_TRUE(config.save(paths).has_value());

  // The desktop's default handler of folders, as a file browser is
  // registered: it writes down what it was given and what it lists there.
  const fs::path opened = work / "opened.log";
  register_default_handler(work,
                           "{ printf '%s\\n' \"$1\"; ls -1 \"$1\"; } > '" + opened.string() + ".part'\n" + "mv '" +
                               opened.string() + ".part' '" + opened.string() + "'\n",
                           "%f", {"inode/directory"});

  const fs::path notifications = work / "notifications.log";
  Child daemon(
      {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-l", notifications.string()}, {},
      work / "dbusmock.log");
  Watcher watcher;
  ASSERT_TRUE(watcher.owned()) << "the status-notifier watcher could not take its bus name";

  // The shipped program's single-instance name is taken, as when the same
  // user runs Corvane Drive here (the test holds it when nothing does, and
  // answers no handover): the test build has an identifier of its own and
  // starts, and answers its own second start, all the same.
  auto guard_folder =
      single_instance_folder(std::getenv("XDG_RUNTIME_DIR"), drive_core::Paths::from_environment().data_dir());
  ASSERT_TRUE(guard_folder.has_value()) << guard_folder.error().chain();
  auto shipped_guard = SingleInstance::acquire(*guard_folder, "com.zellow.drive", {"e2e"});
  ASSERT_TRUE(shipped_guard.has_value()) << shipped_guard.error().chain();

  const std::uint16_t inspector_port = free_loopback_port();
  const std::vector<std::string> program_env = {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port)};
  Child first({program.string()}, program_env, work / "program.log");
  ASSERT_GT(first.pid(), 0);

  const std::uint16_t driver_port = free_loopback_port();
  Child driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                "--target=127.0.0.1:" + std::to_string(inspector_port)},
               {}, work / "webdriver.log");
  WebDriver page(driver_port);
  ASSERT_TRUE(wait_until(kStartBound, [&] { return first.ended() || page.start_session(); }))
      << "no WebDriver session\nprogram:\n"
      << first.output() << "\nwebdriver:\n"
      << driver.output();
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
      << page.run("return document.getElementById('error').textContent") << "\n"
      << first.output();
  EXPECT_FALSE(shown(page, "login-section"));
  EXPECT_EQ(page.run("return document.getElementById('subtitle').textContent"), "ana@shop.example");
  drive_core::CredentialStore credentials(drive_core::make_platform_credential_backend());
  EXPECT_EQ(credentials.read_api_token().value_or("none"), "tok-DESKTOP-E2E");
  EXPECT_EQ(credentials.read_company_id().value_or("none"), "c1");

  // Mount with the page's button: the drive is mapped through the
  // stand-ins beside the program and answers through GVfs.
  page.run("document.getElementById('mount-btn-primary').click();");
  ASSERT_TRUE(wait_until(kStepBound, [&] { return shown(page, "unmount-btn"); }))
      << page.run("return document.getElementById('error').textContent") << "\n"
      << first.output();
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

  // "Open folder" opens the drive at R: in the desktop's file browser: a
  // folder that lists the drive, by a path that holds no mount token.
  page.run("document.getElementById('open-folder-btn').click();");
  ASSERT_TRUE(wait_until(kStepBound, [&] { return fs::exists(opened); }))
      << page.run("return document.getElementById('error').textContent") << "\n"
      << first.output();
  const std::string listed = read_all(opened);
  const std::string opened_path = listed.substr(0, listed.find('\n'));
  EXPECT_TRUE(fs::is_directory(opened_path)) << listed;
  EXPECT_NE(listed.find("\nWelcome.txt\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\nJobs\n"), std::string::npos) << listed;
  const std::string token = dav->substr(dav->size() - 33, 32);
  EXPECT_EQ(opened_path.find(token), std::string::npos) << opened_path;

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
      << describe(second_status) << "\n"
      << second.output();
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
  ASSERT_TRUE(wait_until(kStepBound,
                         [&] {
                           entries = menu_entries(item.service, menu);
                           return entry("Quit") && entry("Mount Drive") && !entry("Mount Drive")->enabled &&
                                  entry("Unmount Drive") && entry("Unmount Drive")->enabled;
                         }))
      << entries.size() << " menu entries";

  std::string error;
  GVariant* clicked =
      bus_call(item.service, menu, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", entry("Quit")->id, "clicked", g_variant_new_int32(0), 0u), &error);
  ASSERT_NE(clicked, nullptr) << error;
  g_variant_unref(clicked);
  const std::optional<int> quit_status = first.wait(kStepBound);
  EXPECT_TRUE(quit_status && WIFEXITED(*quit_status) && WEXITSTATUS(*quit_status) == 0) << describe(quit_status) << "\n"
                                                                                        << first.output();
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

// Quit and the desktop's termination signals while a sign-in waits for a
// service that never finishes its answer (the request has no time-out):
// the program still ends at once with exit code 0 and takes the drive's
// mapping with it.
TEST(DesktopEndToEnd, QuitAndSigtermEndAtOnceWhileASignInWaits) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_desktop_e2e.sh";
  ASSERT_NE(std::getenv("WITH_GVFS_DIR"), nullptr) << "run through run_desktop_e2e.sh";
  const fs::path work = fs::path(std::getenv("WITH_GVFS_DIR")) / "desktop-e2e-quit";
  fs::create_directories(work);
  const fs::path program = E2E_PROGRAM;
  // "A few seconds" on a loaded machine under the sanitizers; before, the
  // program never ended.
  constexpr auto kQuitBound = 20s;

  enum class Ending { TrayQuit, Sigterm };
  for (const Ending ending : {Ending::TrayQuit, Ending::Sigterm}) {
    const std::string name = ending == Ending::TrayQuit ? "tray-quit" : "sigterm";
    SCOPED_TRACE(name);
    FakeCloud cloud(FakeCloud::Scheme::Https);
    FakeDrive drive(cloud);
    drive.add_file("Welcome.txt", "Hello from the fake drive.\n");
    cloud.on("POST", "/auth/login", Reply{.body = std::string(64, ' '), .stall_after = 0});
    fs::copy_file(cloud.ca_file(), E2E_API_CA_FILE, fs::copy_options::overwrite_existing);
    // Signed in from an earlier run, with the drive mounted at start-up.
    const drive_core::Paths paths = drive_core::Paths::from_environment();
    drive_core::AppConfig config = drive_core::AppConfig::defaults(paths);
    config.api_base_url = cloud.base_url();
    config.webdav_port = free_loopback_port();
    config.auto_mount = true;
    ASSERT_TRUE(config.save(paths).has_value());
    drive_core::CredentialStore credentials(drive_core::make_platform_credential_backend());
    ASSERT_TRUE(credentials.save_api_token("tok-QUIT-E2E").has_value());
    ASSERT_TRUE(credentials.save_company_id("c1").has_value());

    Watcher watcher;
    ASSERT_TRUE(watcher.owned());
    const std::uint16_t inspector_port = free_loopback_port();
    Child first({program.string()}, {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port)},
                work / (name + ".log"));
    ASSERT_GT(first.pid(), 0);
    const std::uint16_t driver_port = free_loopback_port();
    Child driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                  "--target=127.0.0.1:" + std::to_string(inspector_port)},
                 {}, work / (name + "-webdriver.log"));
    WebDriver page(driver_port);
    ASSERT_TRUE(wait_until(kStartBound, [&] { return first.ended() || page.start_session(); })) << first.output();
    ASSERT_FALSE(first.ended()) << describe(first.ended()) << "\n" << first.output();

    drive_core::mount::SpawnProcessRunner commands({program.parent_path()});
    ASSERT_TRUE(wait_until(kStepBound, [&] { return mapped_dav_url(net_use(commands)).has_value(); }))
        << net_use(commands) << "\n"
        << first.output();

    // A sign-in the page started and the service never finishes.
    page.run("window.corvaneBridge.invoke('login', {apiUrl: " + json(cloud.base_url()).dump() +
             ", email: 'ana@shop.example', password: 'pw'}); return true;");
    ASSERT_TRUE(wait_until(kStepBound, [&] {
      for (const auto& r : cloud.requests()) {
        if (r.path.ends_with("/auth/login")) return true;
      }
      return false;
    })) << first.output();

    if (ending == Ending::TrayQuit) {
      ASSERT_TRUE(wait_until(kStepBound, [&] { return !watcher.items().empty(); })) << "no tray item registered";
      const Watcher::Item item = watcher.items().back();
      const std::string menu = menu_path(item);
      std::int32_t quit_id = -1;
      ASSERT_TRUE(wait_until(kStepBound, [&] {
        for (const MenuEntry& e : menu_entries(item.service, menu)) {
          if (e.label == "Quit") quit_id = e.id;
        }
        return quit_id >= 0;
      }));
      std::string error;
      GVariant* clicked = bus_call(item.service, menu, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), &error);
      ASSERT_NE(clicked, nullptr) << error;
      g_variant_unref(clicked);
    } else {
      ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    }
    const std::optional<int> status = first.wait(kQuitBound);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status) << "\n"
                                                                           << first.output();
    EXPECT_EQ(net_use(commands).find("R:"), std::string::npos) << net_use(commands);

    cloud.release_stalled();
    (void)credentials.delete_credentials();
  }
}

}  // namespace
}  // namespace corvane::testing
