// Mounting from the shell: state, notifications and status around the
// drive-level mount.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "fake_runner.hpp"
#include "mount.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Records every shell call as one string in call order; spawn runs its work on the calling thread
// before returning, so whatever a mount spawns has finished by the time mount_webdav returns, and
// a test can check the cache at once.
class RecordingShell : public ShellServices {
 public:
  void publish_status() override { events.push_back("publish"); }
  void notify(std::string_view title, std::string_view body) override {
    events.push_back(std::string(title) + ": " + std::string(body));
  }
  void spawn(std::function<void()> work) override {
    events.push_back("spawn");
    work();
  }
  std::vector<std::string> events;
};

class ShellMount : public drive_core::testing::EngineTest {
 protected:
  // Wires the fake runner into the mount environment, puts paths under the test root, makes the
  // sleeper return at once so any wait between attempts costs nothing, and names mount point R: in
  // the settings.
  void SetUp() override {
    EngineTest::SetUp();
    env_.runner = runner_;
    env_.paths = drive_core::Paths::under(root_);
    std::filesystem::create_directories(env_.paths.temp);
    env_.sleeper = [](std::chrono::seconds) {};
    state_.settings.with([](drive_core::AppConfig& c) {
      c.mount_point = "R:";
      c.webdav_port = 0;
    });
  }
  void TearDown() override {
    // The mount handle is dropped before EngineTest tears down its own state, so the handle never
    // outlives the engine fixture.
    state_.mount.with([](auto& m) { m.reset(); });
    EngineTest::TearDown();
  }

  std::shared_ptr<drive_core::testing::FakeRunner> runner_ = std::make_shared<drive_core::testing::FakeRunner>();
  drive_core::vfs::MountEnvironment env_;
  AppState state_;
  RecordingShell shell_;
};

TEST_F(ShellMount, SignedOutFailsQuietly) {
  auto mounted = mount_webdav(state_, shell_, env_);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_EQ(mounted.error(), "not logged in");
  EXPECT_TRUE(shell_.events.empty());
  EXPECT_TRUE(runner_->calls().empty());
  // Signed out, the mount stops before it runs a command or writes to the mount log.
  EXPECT_FALSE(std::filesystem::exists(env_.paths.data_dir() / "mount.log"));
}

TEST_F(ShellMount, MountsNotifiesPublishesAndSeedsTheTree) {
  state_.session.with([this](auto& s) { s = engine_; });
  cloud_.on("GET", drive_core::testing::kDrive + "tree",
            drive_core::testing::Reply{.body = drive_core::testing::tree_page("", {drive_core::testing::node("a.pdf")}, 1, false)});
  ASSERT_TRUE(mount_webdav(state_, shell_, env_).has_value());
  // The expected order is notification, then status, then the spawned seed; the seed reads the
  // root page served above, which puts a.pdf into the cache.
  EXPECT_THAT(shell_.events, ElementsAre("Corvane Drive mounted: Open files at R:", "publish", "spawn"));
  EXPECT_TRUE(state_.mount.with([](auto& m) { return m.has_value(); }));
  EXPECT_TRUE(cache_->get_node("a.pdf")->has_value());  // the root was refreshed

  // Mounted already: only the status is published; no command runs.
  const auto calls = runner_->calls().size();
  shell_.events.clear();
  ASSERT_TRUE(mount_webdav(state_, shell_, env_).has_value());
  EXPECT_THAT(shell_.events, ElementsAre("publish"));
  EXPECT_EQ(runner_->calls().size(), calls);
}

TEST_F(ShellMount, FailureIsNotifiedAndLeavesNoHandle) {
  state_.session.with([this](auto& s) { s = engine_; });
  // Enough failures that every mapping attempt in this test fails.
  runner_->map_failures = 100;
  auto mounted = mount_webdav(state_, shell_, env_);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_THAT(mounted.error(), StartsWith("net use R: "));
  ASSERT_EQ(shell_.events.size(), 1u);
  // A failure leaves exactly one event, the notification carrying the error text: no status is
  // published and no seed is spawned.
  EXPECT_EQ(shell_.events[0], "Could not mount drive: " + mounted.error());
  EXPECT_FALSE(state_.mount.with([](auto& m) { return m.has_value(); }));
}

}  // namespace
}  // namespace corvane
