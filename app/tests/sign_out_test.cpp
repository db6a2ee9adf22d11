// Signing out, by the page or the tray, and the periodic watcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "session.hpp"
#include "setup.hpp"
#include "shell_fixture.hpp"
#include "cache/store.hpp"
#include "sync/engine.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture's mount() mounts through the page command. It then makes the runner's drive listing
// show R: connected, so later listings report the drive as mapped.
class SignOut : public ShellTest {
 protected:
  void mount() {
    ASSERT_EQ(invoke("mount_drive"), PageAnswer(nullptr));
    runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
  }
  // Only the revoke requests, matched on the path without a query string.
  std::vector<RecordedRequest> logouts() const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : cloud_.requests()) {
      if (r.path == "/api/v1/auth/logout") out.push_back(r);
    }
    return out;
  }
};

// Logout stops the session's engine and unmounts R:. It revokes the token once with a Bearer
// header and an empty body, then deletes both credentials and publishes one signed-out status. A
// 401 from the service is not logged as a failure.
TEST_F(SignOut, LogoutUnmountsRevokesForgetsAndPublishes) {
  start_signed_in();
  const auto before = saved_settings();
  // Adds slashes in memory only. The revoke target must still come out clean, and the saved file
  // stays equal to the earlier snapshot.
  app_->state().config.with([](drive_core::AppConfig& c) { c.api_base_url += "//"; });
  mount();
  EngineRef engine = app_->state().session_copy();
  cloud_.on("POST", "/auth/logout", Reply{.status = 401, .body = "{}"});
  platform_->clear();
  drive_core::LogCapture capture;

  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_TRUE(sync_loop_ends_before_a_pass(*engine));
  EXPECT_FALSE(app_->state().is_mounted());
  EXPECT_THAT(runner_->calls(), ::testing::Contains("net use R: /delete /y"));
  auto revoke = logouts();
  ASSERT_EQ(revoke.size(), 1u);
  EXPECT_EQ(revoke[0].target, "/api/v1/auth/logout");  // the trailing slashes go
  EXPECT_EQ(revoke[0].header("Authorization"), "Bearer tok-SECRET-51c2");
  EXPECT_EQ(revoke[0].body, "");
  EXPECT_FALSE(env_.credentials->read_api_token().has_value());
  EXPECT_FALSE(env_.credentials->read_company_id().has_value());
  EXPECT_THAT(capture.dump(), ::testing::Not(HasSubstr("revoke")));  // an error status of the service is no failure
  auto events = platform_->status_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith(R"({"logged_in":false,"mounted":false,)"));
  // The last account stays in the settings file.
  EXPECT_EQ(saved_settings(), before);
}

// Signed out from the start: no request reaches the service, but the status is still published
// once.
TEST_F(SignOut, LogoutWhileSignedOutStillPublishes) {
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  platform_->clear();
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(platform_->status_events().size(), 1u);
}

// Nothing listens on port 1, so the revoke fails. Logout still succeeds and deletes the token,
// leaving only the warning in the log.
TEST_F(SignOut, AnUnreachableServiceOnlyLeavesAWarning) {
  start_signed_in();
  // Same host, a port nobody listens on.
  app_->state().config.with([](drive_core::AppConfig& c) { c.api_base_url = "https://127.0.0.1:1/api/v1"; });
  drive_core::LogCapture capture;
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_THAT(capture.dump(), StartsWith("warning zellow_drive_lib: server-side token revoke failed (ignored): "));
  EXPECT_FALSE(env_.credentials->read_api_token().has_value());
}

// localhost is a different host from the official API. The revoke is refused before any request,
// so the token is not sent, and the log holds exactly that one warning line.
TEST_F(SignOut, TheTokenNeverGoesToAnotherHost) {
  start_signed_in();
  app_->state().config.with([](drive_core::AppConfig& c) { c.api_base_url = "https://localhost:1/api/v1"; });
  drive_core::LogCapture capture;
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_EQ(capture.dump(),
            "warning zellow_drive_lib: server-side token revoke failed (ignored): "
            "This build only accepts the official Corvane API over HTTPS.\n");
  EXPECT_TRUE(logouts().empty());
}

// When the unmount fails, logout answers with the runner's error and goes no further. The user
// stays signed in with the token kept, nothing is published and nothing is revoked. The next
// logout completes and revokes once.
TEST_F(SignOut, AFailedUnmountStopsTheSignOutUntilTheNextTry) {
  start_signed_in();
  mount();
  runner_->delete_exit = 2;
  platform_->clear();
  auto failed = invoke("logout");
  EXPECT_EQ(failed,
            PageAnswer(std::unexpected("net use /delete failed: The network connection could not be found.\r\n")));
  auto state = *invoke("get_state");
  EXPECT_EQ(state["logged_in"], true);
  EXPECT_EQ(state["mounted"], false);
  EXPECT_TRUE(env_.credentials->read_api_token().has_value());
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_TRUE(logouts().empty());

  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  EXPECT_FALSE(app_->state().logged_in.get());
  EXPECT_EQ(logouts().size(), 1u);
}

// The sleeper expects 3-second pauses and returns true on its first three calls and false on the
// fourth. The watcher runs on this thread and publishes one status and one tray update per cycle,
// so 3 of each.
TEST_F(SignOut, TheWatcherPublishesEveryCycleSignedInOrNot) {
  int cycles = 0;
  env_.sleeper = [&cycles](std::chrono::seconds pause, std::stop_token) {
    EXPECT_EQ(pause, std::chrono::seconds(3));
    return ++cycles <= 3;
  };
  make_app();
  platform_->clear();
  watch_session_expiry(app_, {});
  EXPECT_EQ(platform_->status_events().size(), 3u);
  EXPECT_EQ(platform_->calls_starting("tray ").size(), 3u);
}

// A logout started from the tray menu reports nothing to a page. When unmounting fails, the error
// is logged under the tray target and the tray is still updated.
TEST_F(SignOut, TheTrayLogoutLogsItsFailure) {
  start_signed_in();
  mount();
  runner_->delete_exit = 2;
  drive_core::LogCapture capture;
  platform_->click_menu("logout");
  // The menu click runs on the App's runtime, so the test waits for it to go idle before reading
  // the log.
  app_->runtime().wait_idle();
  EXPECT_THAT(capture.dump(), HasSubstr("error zellow_drive_lib::tray: tray logout failed: net use /delete failed: "));
  EXPECT_FALSE(platform_->calls_starting("tray ").empty());
}

}  // namespace
}  // namespace corvane::testing
