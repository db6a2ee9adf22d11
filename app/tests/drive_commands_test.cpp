// The drive commands on a signed-in session over the stateful fake drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log.hpp"
#include "session.hpp"
#include "shell_fixture.hpp"
#include "tray.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DriveCommands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    drive_->add_file("Welcome.txt", "hello");
    drive_->add_folder("Zeta");
    drive_->add_file("Jobs/Kitchen/plan.pdf", std::string(3000, 'p'));
    drive_->add_file("Jobs/Kitchen/photo.jpg", std::string(2000, 'j'));
    drive_->add_folder("Jobs/Bath");
    drive_->add_folder("alpha");
    start_signed_in();
    platform_->clear();
    cloud_.clear_requests();
    engine_ = app_->state().session_copy();
  }
  std::vector<std::string> names(const PageAnswer& listed) {
    std::vector<std::string> out;
    for (const auto& entry : *listed) out.push_back(entry["name"].get<std::string>() + "|" + entry["path"].get<std::string>());
    return out;
  }
  EngineRef engine_;
};

TEST_F(DriveCommands, FoldersComeFromTheServiceWhileOnlineAndFromTheCacheOffline) {
  // The service's own order; a capital "Folder" and files are left out.
  cloud_.on("GET", drive_->drive_prefix() + "tree",
            Reply{.body = FakeCloud::envelope({{"path", ""},
                                               {"nodes", {{{"name", "Zeta"}, {"path", "Zeta"}, {"type", "folder"}},
                                                          {{"name", "Odd"}, {"path", "Odd"}, {"type", "Folder"}},
                                                          {{"name", "a.txt"}, {"path", "a.txt"}, {"type", "file"}},
                                                          {{"name", "alpha"}, {"path", "alpha"}, {"type", "folder"}}}},
                                               {"page", 1},
                                               {"per_page", 100},
                                               {"total", 4},
                                               {"has_more", false}})});
  auto online = invoke("list_drive_folders", {{"path", nullptr}});
  ASSERT_TRUE(online.has_value()) << online.error();
  EXPECT_THAT(names(online), ElementsAre("Zeta|Zeta", "alpha|alpha"));
  EXPECT_EQ(online->dump(), R"([{"name":"Zeta","path":"Zeta"},{"name":"alpha","path":"alpha"}])");

  engine_->mark_offline();
  cloud_.clear_requests();
  for (const nlohmann::json& root : {nlohmann::json(""), nlohmann::json(nullptr)}) {
    auto offline = invoke("list_drive_folders", {{"path", root}});
    ASSERT_TRUE(offline.has_value());
    EXPECT_THAT(names(offline), ElementsAre("Zeta|Zeta", "alpha|alpha"));  // byte order; "Odd" is no folder
  }
  EXPECT_EQ(invoke("list_drive_folders", {{"path", "Never/Seen"}}), PageAnswer(nlohmann::ordered_json::array()));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(platform_->status_events().empty());
}

TEST_F(DriveCommands, AFailedRefreshTakesTheSessionOfflineAndFallsBackToTheCache) {
  ASSERT_TRUE(invoke("list_drive_folders", {{"path", "Jobs"}}).has_value());  // cached now
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 503, .body = "maintenance"});

  drive_core::LogCapture capture;
  auto cached = invoke("list_drive_folders", {{"path", "Jobs"}});
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_THAT(names(cached), ElementsAre("Bath|Jobs/Bath", "Kitchen|Jobs/Kitchen"));
  EXPECT_FALSE(engine_->is_online());
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_THAT(status.detail, StartsWith("Drive is offline: "));
  EXPECT_THAT(capture.dump(), HasSubstr("warning drive_core::sync: online tree refresh failed for Jobs: "));
}

TEST_F(DriveCommands, AFailedRefreshOfAnUncachedFolderAnswersTheFailureOnce) {
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 503, .body = "maintenance"});
  auto failed = invoke("list_drive_folders", {{"path", "Jobs/Bath"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(engine_->status_snapshot().detail, "Drive is offline: " + failed.error());
  // Offline now: the cache answers, without asking the service.
  cloud_.clear_requests();
  EXPECT_EQ(invoke("list_drive_folders", {{"path", "Jobs/Bath"}}), PageAnswer(nlohmann::ordered_json::array()));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(DriveCommands, ARejectedTokenSignsOutWithinOneWatcherCycle) {
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 401, .body = "{}"});
  auto failed = invoke("list_drive_folders", {{"path", nullptr}});
  EXPECT_EQ(failed, PageAnswer(std::unexpected("session expired \u2014 sign in again")));
  EXPECT_TRUE(engine_->is_session_expired());

  drive_core::LogCapture capture;
  cloud_.clear_requests();
  session_expiry_cycle(*app_);
  EXPECT_FALSE(app_->state().logged_in.get());
  EXPECT_EQ(app_->state().session_copy(), nullptr);
  EXPECT_TRUE(engine_->is_stop_requested());
  EXPECT_FALSE(env_.credentials->read_api_token().has_value());
  EXPECT_FALSE(env_.credentials->read_company_id().has_value());
  EXPECT_THAT(platform_->notifications(),
              ElementsAre("Signed out: Your Corvane Drive session expired. Please sign in again."));
  EXPECT_TRUE(cloud_.requests().empty());  // the rejected token is not revoked
  EXPECT_THAT(capture.dump(), HasSubstr("warning zellow_drive_lib: session expired on server \u2014 signing out"));
  auto events = platform_->status_events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), StartsWith(R"({"logged_in":false,)"));

  // Signed out once: the next cycle only publishes.
  platform_->clear();
  session_expiry_cycle(*app_);
  EXPECT_TRUE(platform_->notifications().empty());
  EXPECT_EQ(platform_->status_events().size(), 1u);
}

TEST_F(DriveCommands, PinningMakesAnOfflineCopyAndUnpinningRemovesIt) {
  ASSERT_EQ(invoke("pin_folder", {{"path", "Jobs"}}), PageAnswer(nullptr));
  const auto plan = engine_->cache().content_path("Jobs/Kitchen/plan.pdf");
  EXPECT_EQ(drive_core::testing::read_file(plan), std::string(3000, 'p'));
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "idle");
  EXPECT_EQ(status.last_sync, now_.load());
  auto state = *invoke("get_state");
  EXPECT_EQ(state["pinned_paths"], nlohmann::ordered_json::array({"Jobs"}));
  EXPECT_EQ(state["cache_usage_human"], "4.9 KB cached");
  EXPECT_EQ(platform_->status_events().size(), 1u);

  ASSERT_EQ(invoke("unpin_folder", {{"path", "Jobs"}}), PageAnswer(nullptr));
  EXPECT_FALSE(std::filesystem::exists(plan));
  EXPECT_EQ((*invoke("get_state"))["pinned_paths"], nlohmann::ordered_json::array());
  EXPECT_EQ(platform_->status_events().size(), 2u);
}

TEST_F(DriveCommands, AFailedOfflineCopyEndsInTheErrorStatusWithThePinKept) {
  auto photo = drive_->node("Jobs/Kitchen/photo.jpg");
  cloud_.on("GET", drive_->drive_prefix() + "files/" + (*photo)["entity_id"].get<std::string>() + "/content",
            Reply{.status = 500, .body = "disk full"});
  auto failed = invoke("pin_folder", {{"path", "Jobs"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("1 file(s) could not be cached: Jobs/Kitchen/photo.jpg: "));
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.detail, failed.error());
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_EQ((*invoke("get_state"))["pinned_paths"], nlohmann::ordered_json::array({"Jobs"}));
}

TEST_F(DriveCommands, SyncNowPublishesOrNotifiesItsFailure) {
  ASSERT_EQ(invoke("sync_now"), PageAnswer(nullptr));
  EXPECT_EQ(platform_->status_events().size(), 1u);
  EXPECT_EQ(engine_->status_snapshot().phase, "idle");

  platform_->clear();
  cloud_.on("GET", drive_->drive_prefix() + "changes", Reply{.status = 502, .body = "bad gateway"});
  auto failed = invoke("sync_now");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(platform_->notifications(), ElementsAre("Sync issue: " + failed.error()));
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_FALSE(engine_->is_online());
}

// A sync that meets the rejected token fails with it, and the watcher signs
// the session out: the user hears of the expiry once, as "Signed out".
TEST_F(DriveCommands, ASyncThatMeetsARejectedTokenLeavesTheOneSignedOutNotification) {
  const std::vector<std::pair<std::string, std::function<void()>>> syncs = {
      {"the page's Sync now", [this] { EXPECT_FALSE(invoke("sync_now").has_value()); }},
      {"the tray's Sync Now", [this] { tray_sync(*app_); }},
  };
  cloud_.on("GET", drive_->drive_prefix() + "changes", Reply{.status = 401, .body = "{}"});
  for (const auto& [name, sync] : syncs) {
    if (!app_->state().logged_in.get()) {
      ASSERT_TRUE(complete_sign_in(*app_, settings(), "tok-SECRET-51c2", "c1").has_value());
    }
    platform_->clear();
    sync();
    session_expiry_cycle(*app_);
    EXPECT_FALSE(app_->state().logged_in.get()) << name;
    EXPECT_THAT(platform_->notifications(),
                ElementsAre("Signed out: Your Corvane Drive session expired. Please sign in again."))
        << name;
  }
}

TEST_F(DriveCommands, WithoutASessionTheyAnswerNotLoggedInAndShowNothing) {
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  platform_->clear();
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"sync_now", {}}, {"pin_folder", {{"path", "Jobs"}}}, {"unpin_folder", {{"path", "Jobs"}}},
           {"list_drive_folders", {{"path", nullptr}}}, {"mount_drive", {}}}) {
    EXPECT_EQ(invoke(name, args), PageAnswer(std::unexpected("not logged in"))) << name;
  }
  EXPECT_TRUE(platform_->calls().empty());
}

}  // namespace
}  // namespace corvane::testing
