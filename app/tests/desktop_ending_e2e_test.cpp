// The program's ending while it mounts the drive, end to end: the test
// build of corvane-drive, signed in from an earlier run, mounts the drive
// at start-up through the "net" stand-in and a private GVfs; the tray's
// Quit, SIGTERM or the end of its X server comes at a chosen point of that
// mount, and afterwards neither "net use" nor GVfs may hold a mapping of
// the server that is gone. Each case prints the state it found.
//
// The points are reached by state, not by time: net's GVfs helper is
// wrapped by a gate the test opens (it holds a mount, or refuses every
// mount so that the mount pauses between attempts), and the program runs on
// an X server of the test's own, which the test ends.
//
// Runs through tools/run_desktop_e2e.sh (a private GVfs session bus with a
// Secret Service on it).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config.hpp"
#include "credentials.hpp"
#include "desktop_e2e_support.hpp"
#include "fake_cloud.hpp"
#include "fake_drive.hpp"
#include "free_port.hpp"
#include "net_listing.hpp"
#include "paths.hpp"
#include "mount/process_runner.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::FakeCloud;
using drive_core::testing::FakeDrive;
using namespace std::chrono_literals;

// A virtual display of the test's own, which the test takes away as the X
// server goes away at logout.
class OwnDisplay {
 public:
  explicit OwnDisplay(const fs::path& work)
      : number_file_(work / "display-number"),
        server_(
            {"sh", "-c", "exec Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 5>\"$0\"", number_file_.string()},
            {}, work / "xvfb.log") {
    wait_until(kStepBound, [&] { return read_all(number_file_).ends_with("\n") || server_.ended(); });
    const std::string number = read_all(number_file_);
    if (number.ends_with("\n")) name_ = ":" + number.substr(0, number.size() - 1);
  }
  // ":N", or empty when the server did not start.
  const std::string& name() const { return name_; }
  // The X server ends; every client loses its connection.
  void end() {
    ::kill(server_.pid(), SIGTERM);
    server_.wait(kStepBound);
  }

 private:
  fs::path number_file_;
  Child server_;
  std::string name_;
};

// net's GVfs helper behind a gate in `gate`: while "refuse" exists, every
// mount fails at once; while "hold" exists, a mount says "holding" and waits
// until "go" exists. Other steps pass straight through.
fs::path gated_gvfs_helper(const fs::path& gate, const fs::path& real) {
  const fs::path helper = gate / "net-gvfs";
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "gate='" << gate.string() << "'\n"
                        << "if [ \"$1\" = mount ]; then\n"
                        << "  if [ -e \"$gate/refuse\" ]; then echo 'mount: refused by the test' >&2; exit 2; fi\n"
                        << "  if [ -e \"$gate/hold\" ]; then\n"
                        << "    : > \"$gate/holding\"\n"
                        << "    while [ ! -e \"$gate/go\" ]; do sleep 0.05; done\n"
                        << "  fi\n"
                        << "fi\n"
                        << "exec '" << real.string() << "' \"$@\"\n";
  fs::permissions(helper, fs::perms::owner_all);
  return helper;
}

enum class Ending { TrayQuit, Sigterm, DisplayLost };
enum class Point { Mapping, Pause, Mounted };

// Clicks the tray's "Quit" of the item registered after the first
// `items_before`; empty, or what went wrong.
std::string click_quit(Watcher& watcher, std::size_t items_before) {
  if (!wait_until(kStepBound, [&] { return watcher.items().size() > items_before; })) return "no tray item";
  const Watcher::Item item = watcher.items().back();
  const std::string menu = menu_path(item);
  std::int32_t quit_id = -1;
  if (!wait_until(kStepBound, [&] {
        for (const MenuEntry& e : menu_entries(item.service, menu)) {
          if (e.label == "Quit") quit_id = e.id;
        }
        return quit_id >= 0;
      })) {
    return "no Quit in the tray menu";
  }
  std::string error;
  GVariant* clicked = bus_call(item.service, menu, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), &error);
  if (!clicked) return error.empty() ? "the click failed" : error;
  g_variant_unref(clicked);
  return "";
}

// GVfs's mount, what the file manager shows, is the drive's own folder and
// lists the drive.
void expect_the_mount_is_the_drive(drive_core::mount::SpawnProcessRunner& commands) {
  auto mounts = commands.run("gio", {"mount", "-l"});
  ASSERT_TRUE(mounts.has_value());
  const auto dav = mapped_dav_url(net_use(commands));
  ASSERT_TRUE(dav.has_value());
  EXPECT_NE(mounts->standard_output.find("-> " + dav->substr(0, dav->size() - 1) + "\n"), std::string::npos)
      << mounts->standard_output;
  auto root = commands.run("gio", {"list", *dav});
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->standard_output, "Welcome.txt\n") << root->standard_error;
}

class EndingDuringAMount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("WITH_GVFS_DIR"), nullptr) << "run through run_desktop_e2e.sh";
    work_ = fs::path(std::getenv("WITH_GVFS_DIR")) / "desktop-e2e-ending";
    fs::create_directories(work_);
    drive_.add_file("Welcome.txt", "Hello from the fake drive.\n");
    fs::copy_file(cloud_.ca_file(), E2E_API_CA_FILE, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(credentials_.save_api_token("tok-ENDING-E2E").has_value());
    ASSERT_TRUE(credentials_.save_company_id("c1").has_value());
    ASSERT_TRUE(watcher_.owned());
  }
  void TearDown() override { (void)credentials_.delete_credentials(); }

  // Settings of a person signed in from an earlier run, with the drive
  // mounted at start-up, at a free port.
  std::uint16_t save_settings() {
    drive_core::AppConfig config = drive_core::AppConfig::defaults(paths_);
    config.api_base_url = cloud_.base_url();
    config.webdav_port = free_loopback_port();
    config.auto_mount = true;
    EXPECT_TRUE(config.save(paths_).has_value());
    return config.webdav_port;
  }
  bool at(Point point, const fs::path& dir) {
    switch (point) {
      case Point::Mapping: return fs::exists(dir / "holding");
      case Point::Pause: return read_all(mount_log_).find("net use attempt 1/16: ") != std::string::npos;
      case Point::Mounted: return mapped_dav_url(net_use(commands_)).has_value();
    }
    return false;
  }

  const fs::path program_ = E2E_PROGRAM;
  fs::path work_;
  FakeCloud cloud_{FakeCloud::Scheme::Https};
  FakeDrive drive_{cloud_};
  const drive_core::Paths paths_ = drive_core::Paths::from_environment();
  const fs::path mount_log_ = paths_.data_dir() / "mount.log";
  drive_core::CredentialStore credentials_{drive_core::make_platform_credential_backend()};
  Watcher watcher_;
  drive_core::mount::SpawnProcessRunner commands_{{program_.parent_path()}};
};

// Quit, SIGTERM or the X server's end at a point of the drive's mount at
// start-up: while "net use" maps it, in the pause after a failed attempt,
// or once mounted. Whenever it comes, the program ends within its bound
// and leaves neither a mapping nor a GVfs mount to its gone server.
TEST_F(EndingDuringAMount, LeavesNoMapping) {
  // By design: a mount under way is waited for (15 s at most), then the
  // unmount (bounded by net's own limits) and the exit grace; generous for
  // a loaded machine.
  constexpr auto kEndBound = 90s;
  struct Case {
    const char* name;
    Ending ending;
    Point point;
    int exit_code;
  };
  const Case cases[] = {
      {"quit-while-mapping", Ending::TrayQuit, Point::Mapping, 0},
      {"quit-in-a-pause", Ending::TrayQuit, Point::Pause, 0},
      {"sigterm-while-mapping", Ending::Sigterm, Point::Mapping, 0},
      {"sigterm-in-a-pause", Ending::Sigterm, Point::Pause, 0},
      {"display-lost-while-mapping", Ending::DisplayLost, Point::Mapping, 1},
      {"display-lost-when-mounted", Ending::DisplayLost, Point::Mounted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_ / c.name;
    fs::create_directories(dir);
    const fs::path helper = gated_gvfs_helper(dir, program_.parent_path() / "net-gvfs");
    if (c.point == Point::Mapping) std::ofstream(dir / "hold") << "";
    if (c.point == Point::Pause) std::ofstream(dir / "refuse") << "";
    fs::remove(mount_log_);
    const std::uint16_t port = save_settings();

    OwnDisplay display(dir);
    ASSERT_FALSE(display.name().empty()) << read_all(dir / "xvfb.log");
    const std::size_t items_before = watcher_.items().size();
    Child first({program_.string()}, {"DISPLAY=" + display.name(), "CORVANE_NET_GVFS=" + helper.string()},
                dir / "program.log");
    ASSERT_GT(first.pid(), 0);
    ASSERT_TRUE(wait_until(kStartBound, [&] { return first.ended() || at(c.point, dir); }) && !first.ended())
        << describe(first.ended()) << "\n"
        << first.output();
    if (c.point == Point::Mounted) expect_the_mount_is_the_drive(commands_);

    const auto ended_at = std::chrono::steady_clock::now();
    switch (c.ending) {
      case Ending::TrayQuit: ASSERT_EQ(click_quit(watcher_, items_before), ""); break;
      case Ending::Sigterm: ASSERT_EQ(::kill(first.pid(), SIGTERM), 0); break;
      case Ending::DisplayLost: display.end(); break;
    }
    // The mapping that was under way now completes.
    std::ofstream(dir / "go") << "";

    const std::optional<int> status = first.wait(kEndBound);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended_at);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == c.exit_code) << describe(status) << "\n"
                                                                                     << first.output();
    const std::string listing = net_use(commands_);
    auto mounts = commands_.run("gio", {"mount", "-l"});
    ASSERT_TRUE(mounts.has_value());
    // Polled every 100 ms: the time is an upper bound, for the record only.
    std::printf("state after %s: %s within %lld ms\nnet use:\n%sgio mount -l:\n%s\n", c.name, describe(status).c_str(),
                static_cast<long long>(took.count()), listing.c_str(), mounts->standard_output.c_str());
    EXPECT_EQ(listing.find("R:"), std::string::npos) << listing;
    EXPECT_EQ(mounts->standard_output.find("127.0.0.1:" + std::to_string(port)), std::string::npos)
        << mounts->standard_output;
    // Whatever a failed case left behind must not meet the next one.
    (void)commands_.run("net", {"use", "R:", "/delete", "/y"});
  }
}

}  // namespace
}  // namespace corvane::testing
