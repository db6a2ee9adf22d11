// The status record the page and the tray read, and its publication.
#include <filesystem>
#include <functional>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/child_listing.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "damaged_database.hpp"
#include "log.hpp"
#include "publish.hpp"
#include "session.hpp"
#include "setup.hpp"
#include "shell_fixture.hpp"
#include "status.hpp"
#include "sync/engine.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;

class Status : public ShellTest {};

std::vector<std::string> keys_of(const std::string& json) {
  std::vector<std::string> keys;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(json);
  for (auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST_F(Status, SignedOutWithDefaultSettings) {
  drive_core::AppConfig defaults = drive_core::AppConfig::defaults(env_.paths);
  defaults.save(env_.paths);
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  auto answer = invoke("get_state");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  nlohmann::ordered_json expected;
  for (auto& [key, value] : std::vector<std::pair<std::string, nlohmann::ordered_json>>{
           {"logged_in", false},
           {"mounted", false},
           {"mount_point", "R:"},
           {"api_base_url", defaults.api_base_url},
           {"company_name", "Your company"},
           {"user_email", ""},
           {"pinned_paths", nlohmann::ordered_json::array()},
           {"cache_usage_human", ""},
           {"auto_start", false},
           {"auto_mount", false},
           {"online", true},
           {"sync_phase", "idle"},
           {"sync_detail", ""},
           {"sync_done", 0},
           {"sync_total", 0},
           {"last_sync_human", "Never synced yet"},
           {"app_version", "1.0.21"},
           {"allow_custom_api_url", false},
           {"legacy_app_detected", false},
           {"slabsmith_enabled", false},
           {"slabsmith_connection", defaults.slabsmith_connection},
           {"slabsmith_storage", ""},
           {"slabsmith_status", ""},
           {"taglio_enabled", false},
           {"taglio_connection", defaults.taglio_connection},
           {"taglio_status", ""},
           {"lt3raptor_enabled", false},
           {"lt3raptor_status", ""}}) {
    expected[key] = value;
  }
  const std::string expected_json = expected.dump();
  EXPECT_EQ(answer->dump(), expected_json);
  auto snapshot = build_status_snapshot(*app_);
  ASSERT_TRUE(snapshot.has_value());
  // Serialised: exactly the 28 keys in their order, compact.
  EXPECT_EQ(keys_of(snapshot->to_json()), keys_of(expected_json));
  EXPECT_EQ(snapshot->to_json(), nlohmann::ordered_json::parse(expected_json).dump());
}

TEST_F(Status, SignedInBeforeTheFirstSyncPass) {
  drive_->add_file("Jobs/plan.pdf", "12345");
  start_signed_in();
  EngineRef engine = app_->state().session_copy();
  ASSERT_TRUE(engine->cache().pins().pin("Jobs").has_value());
  auto snapshot = build_status_snapshot(*app_);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->logged_in);
  EXPECT_EQ(snapshot->sync_phase, "");  // not "idle": the engine has not reported yet
  EXPECT_THAT(snapshot->pinned_paths, ElementsAre("Jobs"));
  EXPECT_EQ(snapshot->cache_usage_human, "No offline cache yet");
  EXPECT_EQ(snapshot->last_sync_human, "Never synced yet");

  ASSERT_TRUE(engine->cache_folder("Jobs").has_value());
  engine->status().mark_synced();
  now_ += 120;
  snapshot = build_status_snapshot(*app_);
  EXPECT_EQ(snapshot->cache_usage_human, "5 B cached");
  EXPECT_EQ(snapshot->sync_phase, "idle");
  EXPECT_EQ(snapshot->last_sync_human, "Synced 2 min ago");
}

// A cache database that cannot be read no longer leaves the user signed
// out for good: the session opens on a new cache, and the status line says
// that the pinned folders went with the old one.
TEST_F(Status, ACacheDatabaseThatCannotBeReadIsStartedAgainAndTheStatusSaysSo) {
  const std::filesystem::path cache_dir = drive_core::AppConfig::load(env_.paths).data_dir(env_.paths, "c1");
  std::filesystem::create_directories(cache_dir);
  std::ofstream(cache_dir / "drive.db") << std::string(4096, 'x');
  start_signed_in();
  auto snapshot = build_status_snapshot(*app_);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->logged_in);
  EXPECT_EQ(snapshot->sync_phase, "error");
  EXPECT_EQ(snapshot->sync_detail, "Offline cache was damaged; pin your folders again");
  EXPECT_TRUE(std::filesystem::exists(cache_dir / "drive.db"));
}

// The pins lost with a damaged cache are told once by notification, however
// often the status is published, and the status says so until the user
// signs out: a new session on the same cache (still held open by a part of
// the old one) no longer says it.
TEST_F(Status, ThePinsLostWithADamagedCacheAreToldOnceAndShownUntilSignOut) {
  const std::filesystem::path cache_dir = drive_core::AppConfig::load(env_.paths).data_dir(env_.paths, "c1");
  std::filesystem::create_directories(cache_dir);
  std::ofstream(cache_dir / "drive.db") << std::string(4096, 'x');
  start_signed_in();
  for (int i = 0; i < 3; ++i) publish_status(*app_);
  const std::vector<std::string> told = platform_->notifications();
  ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
  EXPECT_THAT(told[0], ::testing::StartsWith("Offline cache started afresh: The offline cache was damaged and has "
                                             "been started afresh, without its pinned folders (the old one is kept "
                                             "as drive.db.unreadable-"));
  EXPECT_EQ((*invoke("get_state"))["sync_detail"], "Offline cache was damaged; pin your folders again");

  const EngineRef old_session = app_->state().session_copy();  // the store stays open through it
  ASSERT_TRUE(sign_out(*app_).has_value());
  ASSERT_TRUE(complete_sign_in(*app_, settings(), "tok-SECRET-51c2", "c1").has_value());
  EXPECT_EQ(&app_->state().session_copy()->cache(), &old_session->cache());
  EXPECT_NE((*invoke("get_state"))["sync_detail"], "Offline cache was damaged; pin your folders again");
  EXPECT_EQ(platform_->notifications().size(), 1u);
}

// Rows enough for a node table with many pages.
std::vector<std::pair<std::string, std::string>> many_rows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 12000; ++i) {
    const std::string path = fmt::format("Jobs/Job {}/sheet-{:05}.dxf", i % 50, i);
    rows.emplace_back(
        path,
        nlohmann::json{{"name", "sheet"}, {"path", path}, {"type", "file"}, {"note", std::string(200, 'n')}}.dump());
  }
  return rows;
}

// A cache damaged past its first page, which opens as it is: marked by the
// session that met it, it is started afresh at the next start, and the page
// says so; met again by a listing while the session runs, it is started
// afresh at once, and the page keeps saying so, over the sync's own status.
TEST_F(Status, ACacheDamagedPastItsFirstPageShowsInTheStatusWhileRunningAndAtTheNextStart) {
  const std::filesystem::path cache_dir = drive_core::AppConfig::load(env_.paths).data_dir(env_.paths, "c1");
  const std::filesystem::path database = cache_dir / "drive.db";
  {
    // An earlier session, which met the damage.
    auto store = drive_core::cache::CacheStore::open(cache_dir);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    ASSERT_TRUE((*store)->nodes().upsert_nodes(many_rows()).has_value());
    drive_core::testing::overwrite_page(database, drive_core::testing::middle_tree_page(database, "nodes", "leaf"),
                                        0xFF);
    drive_core::testing::bump_change_counter(database);
    ASSERT_FALSE((*store)->listing().list_child_nodes("").has_value());
  }
  start_signed_in();
  auto answer = invoke("get_state");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["sync_phase"], "error");
  EXPECT_EQ((*answer)["sync_detail"], "Offline cache was damaged; pin your folders again");

  EngineRef engine = app_->state().session_copy();
  ASSERT_TRUE(engine->cache().nodes().upsert_nodes(many_rows()).has_value());
  ASSERT_TRUE(engine->cache().pins().pin("Jobs").has_value());
  drive_core::testing::overwrite_page(database, drive_core::testing::middle_tree_page(database, "nodes", "leaf"), 0xFF);
  drive_core::testing::bump_change_counter(database);
  EXPECT_FALSE(engine->list_cached_folder("").has_value());
  engine->status().set_syncing("Checking for changes");
  answer = invoke("get_state");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ((*answer)["sync_phase"], "error");
  EXPECT_EQ((*answer)["sync_detail"], "Offline cache was damaged; pin your folders again");
  EXPECT_EQ((*answer)["pinned_paths"], nlohmann::json::array());
  EXPECT_EQ(engine->cache().generation(), 1u);
  // Told once more, for the pins lost in this run.
  platform_->clear();
  for (int i = 0; i < 2; ++i) publish_status(*app_);
  EXPECT_THAT(platform_->notifications(), ElementsAre(::testing::StartsWith("Offline cache started afresh: ")));
}

TEST_F(Status, AFailedStartAtLoginQueryFailsTheSnapshotAndSendsNothing) {
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  platform_->clear();
  platform_->fail_auto_start_query("cannot read the autostart entry");
  EXPECT_EQ(invoke("get_state"), PageAnswer(std::unexpected("cannot read the autostart entry")));
  publish_status(*app_);
  EXPECT_TRUE(platform_->status_events().empty());
  auto updates = platform_->tray_updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].tooltip, "Corvane Drive");
  EXPECT_FALSE(updates[0].icon.has_value());
  EXPECT_FALSE(updates[0].items.has_value());
}

// One snapshot per publication, shown to the page and the tray alike (each
// snapshot asks start at login once); the tray's own refresh tells the page
// nothing.
TEST_F(Status, APublicationBuildsOneSnapshotForThePageAndTheTray) {
  start_signed_in();
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::size_t events;
  };
  const std::vector<Case> cases = {{"publish_status", [this] { publish_status(*app_); }, 1},
                                   {"refresh_tray", [this] { refresh_tray(*app_); }, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_->clear();
    c.publish();
    EXPECT_EQ(platform_->auto_start_queries(), 1);
    EXPECT_EQ(platform_->status_events().size(), c.events);
    auto updates = platform_->tray_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].tooltip, "Corvane Drive \u2014 Your company \u00b7 Sign in & mount");
  }
}

TEST_F(Status, AFailedNotificationLeavesOneWarning) {
  make_app();
  drive_core::LogCapture capture;
  platform_->fail_notify("no notification daemon");
  app_->notify("Sync issue", "boom");
  EXPECT_EQ(capture.dump(), "warning zellow_drive_lib::notify: notification failed: no notification daemon\n");
  EXPECT_TRUE(platform_->calls().empty());
}

}  // namespace
}  // namespace corvane::testing
