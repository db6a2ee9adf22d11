// Mounting from the shell and the mount tasks: start-up auto-mount, the
// server watchdog, the seed of the drive tree, and the tray's Quit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "cache/store.hpp"
#include "free_port.hpp"
#include "log.hpp"
#include "mount_tasks.hpp"
#include "setup.hpp"
#include "shell_fixture.hpp"
#include "stored_node.hpp"
#include "sync/engine.hpp"
#include "tray_actions.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MountTasks : public ShellTest {
 protected:
  void set_port(std::uint16_t port) {
    app_->state().config.with([port](drive_core::AppConfig& c) { c.webdav_port = port; });
  }
};

TEST_F(MountTasks, SignedOutMountsFailQuietly) {
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  platform_->clear();
  auto mounted = mount_webdav(*app_);
  EXPECT_EQ(mounted.error().message(), "not logged in");
  EXPECT_TRUE(platform_->calls().empty());
  EXPECT_TRUE(runner_->calls().empty());
}

TEST_F(MountTasks, AMountNotifiesPublishesAndSeedsTheTree) {
  drive_->add_file("Welcome.txt", "hi");
  start_signed_in();
  platform_->clear();
  ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
  app_->runtime().wait_idle();  // the seed
  EXPECT_THAT(platform_->notifications(), ElementsAre("Corvane Drive mounted: Open files at R:"));
  auto events = platform_->status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith(R"({"logged_in":true,"mounted":true,)"));
  EXPECT_TRUE(drive_core::testing::stored_node(app_->state().session_copy()->cache(), "Welcome.txt").has_value());

  // Mounted already: only the status again.
  platform_->clear();
  const auto calls = runner_->calls().size();
  ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
  EXPECT_EQ(platform_->status_events().size(), 1u);
  EXPECT_TRUE(platform_->notifications().empty());
  EXPECT_EQ(runner_->calls().size(), calls);

  // The tray's Unmount does not publish; the page's does.
  platform_->clear();
  tray_unmount(*app_);
  EXPECT_FALSE(app_->state().is_mounted());
  EXPECT_TRUE(platform_->status_events().empty());
  ASSERT_EQ(invoke("unmount_drive"), PageAnswer(nullptr));  // nothing mounted
  EXPECT_EQ(platform_->status_events().size(), 1u);
}

TEST_F(MountTasks, AFailedStartUpMountIsShownOnceAndNotRetried) {
  store_credentials();
  drive_core::AppConfig config = drive_core::AppConfig::load(env_.paths);
  config.auto_mount = true;
  ASSERT_TRUE(config.save(env_.paths).has_value());
  runner_->map_failures = 100;
  drive_core::LogCapture capture;
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  app_->runtime().wait_idle();
  auto notes = platform_->notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], StartsWith("Could not mount drive: net use R: "));
  EXPECT_THAT(capture.dump(), HasSubstr("error zellow_drive_lib: auto-mount on startup failed: net use R: "));
  auto events = platform_->status_events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), StartsWith(R"({"logged_in":true,"mounted":false,)"));

  // The watchdog leaves an unmounted drive alone.
  const auto calls = runner_->calls().size();
  watchdog_cycle(*app_);
  EXPECT_EQ(runner_->calls().size(), calls);
}

TEST_F(MountTasks, TheWatchdogRemountsWhenThePortStopsAnswering) {
  start_signed_in();
  const std::uint16_t port = free_loopback_port();
  set_port(port);
  ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
  app_->runtime().wait_idle();
  platform_->clear();

  // Healthy: one probe, nothing logged.
  drive_core::LogCapture capture;
  watchdog_cycle(*app_);
  EXPECT_EQ(capture.dump(), "");
  EXPECT_TRUE(platform_->calls().empty());

  // The configured port stops answering (the settings now name a port no
  // server listens on): the old handle is dropped and the drive mounted again
  // there.
  const std::uint16_t other = free_loopback_port();
  set_port(other);
  platform_->clear();
  watchdog_cycle(*app_);
  EXPECT_THAT(capture.dump(), HasSubstr("warning zellow_drive_lib: webdav server not responding on port " +
                                        std::to_string(other) + ", attempting remount"));
  EXPECT_THAT(platform_->notifications(), ElementsAre("Corvane Drive mounted: Open files at R:"));
  EXPECT_TRUE(app_->state().is_mounted());
  EXPECT_TRUE(probe_loopback_port(other));
}

TEST_F(MountTasks, QuitUnmountsAndExitsLeavingTheAccount) {
  start_signed_in();
  ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
  runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
  EngineRef engine = app_->state().session_copy();
  platform_->clear();
  platform_->click_menu("quit");
  app_->runtime().wait_idle();
  EXPECT_TRUE(sync_loop_ends_before_a_pass(*engine));
  EXPECT_FALSE(app_->state().is_mounted());
  EXPECT_THAT(runner_->calls(), ::testing::Contains("net use R: /delete /y"));
  EXPECT_THAT(platform_->calls(), ElementsAre("hide", "hide_tray", "exit 0"));
  EXPECT_TRUE(env_.credentials->read_api_token().has_value());
}

// Quit while "net use" still maps the drive: the program waits for it and
// takes down what it mapped before it exits, instead of leaving a mapping
// to a server that is gone.
TEST_F(MountTasks, QuitDuringAMountWaitsForItAndUnmountsWhatItMapped) {
  std::promise<void> mapping;
  runner_->hang_map = true;
  runner_->on_call = [&mapping](const std::string& line) {
    if (line.starts_with("net use R: - ")) mapping.set_value();
  };
  start_signed_in();
  std::promise<CommandResult> mounted;
  dispatch_command(app_, "mount_drive", nlohmann::json::object(),
                   [&mounted](CommandResult r) { mounted.set_value(std::move(r)); });
  mapping.get_future().wait();

  // The mapping will succeed, and the listing show it.
  runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
  platform_->clear();
  platform_->click_menu("quit");
  // Once the ending has begun, "net use" ends.
  const std::stop_token ending = app_->runtime().stop_token();
  for (int i = 0; i < 3000 && !ending.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ending.stop_requested());
  runner_->release();
  auto exited = [&] { return !platform_->calls_starting("exit").empty(); };
  for (int i = 0; i < 3000 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exited());
  // Before the exit: the mapping was removed again and no handle is left.
  EXPECT_THAT(runner_->calls(), ::testing::Contains("net use R: /delete /y"));
  EXPECT_FALSE(app_->state().is_mounted());
  EXPECT_THAT(platform_->calls(), ElementsAre("hide", "hide_tray", "exit 0"));

  // The mount ends quietly: the program is going, nothing to tell.
  PageAnswer answer = page_answer(mounted.get_future().get());
  EXPECT_EQ(answer, PageAnswer(std::unexpected(std::string("mount cancelled"))));
  EXPECT_TRUE(platform_->notifications().empty());
}

// How a mount that did not end mounted is logged by the one that started
// it: a Quit during the mount cancels it, which is no failure (INFO, and
// the mount log says cancelled); a mount that fails stays an ERROR.
enum class Starter { AutoMount, Tray };
enum class Ending {
  QuitAfterTheMapping,   // "net use" ends within the grace; its mapping goes again
  QuitWhileNetUseHangs,  // "net use" outlives the grace and is left to finish
  EveryAttemptFails,
};
struct EndingCase {
  std::string name;
  Starter starter;
  Ending ending;
  std::string log_line;  // "level target: text", a prefix of it for a failure
  friend void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }
};

class MountEndingTest : public MountTasks, public ::testing::WithParamInterface<EndingCase> {
 protected:
  std::vector<std::string> mount_log_lines() const {
    std::ifstream in(env_.paths.data_dir() / "mount.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }
};

TEST_P(MountEndingTest, IsLoggedAsWhatItIs) {
  const EndingCase& c = GetParam();
  // Shared with the runner, which may outlive this body (a hung "net use").
  auto mapping = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::once_flag>();
  runner_->hang_map = c.ending != Ending::EveryAttemptFails;
  runner_->map_failures = c.ending == Ending::EveryAttemptFails ? 100 : 0;
  runner_->on_call = [mapping, first](const std::string& line) {
    if (line.starts_with("net use R: - ")) std::call_once(*first, [&] { mapping->set_value(); });
  };
  env_.mount.stop_grace = std::chrono::milliseconds(c.ending == Ending::QuitWhileNetUseHangs ? 50 : 5'000);
  drive_core::LogCapture capture;
  if (c.starter == Starter::AutoMount) {
    store_credentials();
    drive_core::AppConfig config = drive_core::AppConfig::load(env_.paths);
    config.auto_mount = true;
    ASSERT_TRUE(config.save(env_.paths).has_value());
    make_app();
    ASSERT_TRUE(setup_app(app_).has_value());
  } else {
    start_signed_in();
    platform_->click_menu("mount");
  }
  mapping->get_future().wait();

  if (c.ending == Ending::EveryAttemptFails) {
    app_->runtime().wait_idle();
  } else {
    if (c.ending == Ending::QuitAfterTheMapping) runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
    platform_->click_menu("quit");
    const std::stop_token ending = app_->runtime().stop_token();
    for (int i = 0; i < 3000 && !ending.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(ending.stop_requested());
    if (c.ending == Ending::QuitAfterTheMapping) runner_->release();
    auto exited = [&] { return !platform_->calls_starting("exit").empty(); };
    for (int i = 0; i < 3000 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exited());
    app_->runtime().wait_idle();
    runner_->release();
  }

  const std::vector<drive_core::LogEvent> events = capture.events();
  const auto mount_events = std::count_if(events.begin(), events.end(), [](const drive_core::LogEvent& e) {
    return e.text.find("auto-mount") != std::string::npos || e.text.find("tray mount") != std::string::npos;
  });
  EXPECT_EQ(mount_events, 1) << capture.dump();
  EXPECT_THAT(capture.dump(), HasSubstr(c.log_line));
  const std::vector<std::string> lines = mount_log_lines();
  ASSERT_FALSE(lines.empty());
  if (c.ending == Ending::EveryAttemptFails) {
    EXPECT_THAT(lines.back(), StartsWith("attach (net use) ultimately FAILED: net use R: "));
  } else {
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("FAILED"))));
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const drive_core::LogEvent& e) {
      return e.level >= spdlog::level::err;
    })) << capture.dump();
    EXPECT_FALSE(app_->state().is_mounted());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MountEndingTest,
    ::testing::Values(EndingCase{"auto_mount_quit_after_the_mapping", Starter::AutoMount, Ending::QuitAfterTheMapping,
                                 "info zellow_drive_lib: auto-mount on startup cancelled: the program is ending\n"},
                      EndingCase{"auto_mount_quit_while_net_use_hangs", Starter::AutoMount,
                                 Ending::QuitWhileNetUseHangs,
                                 "info zellow_drive_lib: auto-mount on startup cancelled: the program is ending\n"},
                      EndingCase{"auto_mount_fails", Starter::AutoMount, Ending::EveryAttemptFails,
                                 "error zellow_drive_lib: auto-mount on startup failed: net use R: "},
                      EndingCase{"tray_quit_after_the_mapping", Starter::Tray, Ending::QuitAfterTheMapping,
                                 "info zellow_drive_lib::tray: tray mount cancelled: the program is ending\n"},
                      EndingCase{"tray_quit_while_net_use_hangs", Starter::Tray, Ending::QuitWhileNetUseHangs,
                                 "info zellow_drive_lib::tray: tray mount cancelled: the program is ending\n"},
                      EndingCase{"tray_mount_fails", Starter::Tray, Ending::EveryAttemptFails,
                                 "error zellow_drive_lib::tray: tray mount failed: net use R: "}),
    [](const auto& info) { return info.param.name; });

TEST_F(MountTasks, QuitGoesAtOnceWhileASignInWaitsForTheService) {
  start_signed_in();
  ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
  runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
  // The service takes the sign-in and never finishes its answer; the
  // request has no time-out of its own.
  cloud_.on("POST", "/auth/login", Reply{.body = std::string(64, ' '), .stall_after = 0});
  std::promise<CommandResult> login;
  dispatch_command(app_, "login", {{"apiUrl", official_url()}, {"email", "a@b"}, {"password", "p"}},
                   [&login](CommandResult r) { login.set_value(std::move(r)); });
  auto signed_in = [&] { return ::testing::Matches(::testing::Contains(HasSubstr("/auth/login")))(cloud_calls()); };
  for (int i = 0; i < 3000 && !signed_in(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(signed_in());

  platform_->clear();
  platform_->click_menu("quit");
  // The window and the tray go on the spot, before the unmount.
  EXPECT_THAT(platform_->calls(), ElementsAre("hide", "hide_tray"));
  auto exited = [&] { return !platform_->calls_starting("exit").empty(); };
  for (int i = 0; i < 3000 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(platform_->calls(), ElementsAre("hide", "hide_tray", "exit 0"));
  EXPECT_THAT(runner_->calls(), ::testing::Contains("net use R: /delete /y"));
  // The sign-in still waits: a bounded shutdown says so instead of waiting.
  EXPECT_FALSE(app_->shutdown_within(std::chrono::milliseconds(200)));

  cloud_.release_stalled();
  EXPECT_FALSE(login.get_future().get().has_value());
}

}  // namespace
}  // namespace corvane::testing
