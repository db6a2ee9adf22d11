// The drive engine over a cache database that is damaged under it: the
// damaged cache is set aside in the same run and the drive goes on with a
// new, empty one (a listing that met the damage is answered from it, a pin
// under way stops at its next file), the status says what was lost until
// the next pin, and the user is told once; through the WebDAV server the
// root lists again at once.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "damaged_database.hpp"
#include "drive_stack.hpp"
#include "engine_fixture.hpp"
#include "sync/damage_status.hpp"
#include "webdav/backend.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr int kArchived = 12000;
const std::string kPinsLost = "Offline cache was damaged; pin your folders again";

// What the user is told for each thing known of damage; nothing for a whole
// cache, or once a folder has been pinned again.
TEST(DamageStatus, TheNoticeSaysWhatBecameOfTheCache) {
  using cache::DamageReport;
  using cache::OpenedDamage;
  const fs::path dir = "/home/u/.local/share/corvane/c1";
  const fs::path kept = dir / "drive.db.unreadable-20260131T235959Z";
  const sync::CacheNotice started_afresh{
      .status = kPinsLost,
      .title = "Offline cache started afresh",
      .body =
          "The offline cache was damaged and has been started afresh, without its pinned folders (the old one is "
          "kept as drive.db.unreadable-20260131T235959Z). Pin the folders you need offline again."};
  const sync::CacheNotice remove_them{
      .status = "Offline cache damaged; remove its old copies",
      .title = "Offline cache damaged",
      .body = fmt::format("The offline cache is damaged; {} damaged caches are already kept in {}: remove them to "
                          "have it started afresh at the next start",
                          cache::kMostKeptAside, dir.string())};
  const sync::CacheNotice cannot_write{
      .status = "Offline cache damaged; its folder cannot be written",
      .title = "Offline cache damaged",
      .body = fmt::format("The offline cache in {} is damaged and could not be set aside (Read-only file system); it "
                          "stays in use as it is",
                          dir.string())};
  const OpenedDamage whole{};
  const OpenedDamage aside_at_open{.set_aside_as = kept, .kept_in_use = false, .kept_aside = 1};
  const OpenedDamage kept_at_open{.set_aside_as = std::nullopt, .kept_in_use = true, .kept_aside = 2};
  struct Case {
    const char* name;
    DamageReport report;
    std::optional<sync::CacheNotice> notice;
  };
  const Case cases[] = {
      {"whole", {.opened = whole}, std::nullopt},
      {"started afresh at open", {.opened = aside_at_open, .kept_aside = 1, .pins_lost = true}, started_afresh},
      {"started afresh at open, pinned since", {.opened = aside_at_open, .kept_aside = 1}, std::nullopt},
      {"started afresh while running",
       {.opened = whole, .set_aside_while_running = kept, .kept_aside = 1, .pins_lost = true},
       started_afresh},
      {"kept in use at open", {.opened = kept_at_open, .met_while_running = true, .kept_aside = 2}, remove_them},
      {"kept in use when met", {.opened = whole, .met_while_running = true, .kept_aside = 2}, remove_them},
      {"not set aside",
       {.opened = whole, .met_while_running = true, .not_set_aside = "Read-only file system"},
       cannot_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::cache_notice(c.report, dir), c.notice);
    const sync::SyncStatusSnapshot synced{.phase = "idle", .detail = "", .done = 3, .total = 9, .last_sync = 5};
    sync::SyncStatusSnapshot shown = synced;
    if (c.notice) {
      shown.phase = "error";
      shown.detail = c.notice->status;
    }
    EXPECT_EQ(sync::with_cache_damage(synced, c.report, dir), shown);
  }
}

// A node table with interior pages, damaged in the middle.
class DamagedCache : public EngineTest {
 protected:
  fs::path cache_dir() const { return root_ / "cache" / "c1"; }
  fs::path database() const { return cache_dir() / "drive.db"; }

  // Rows enough for interior pages below the node table's root.
  void fill_archive() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < kArchived; ++i) rows.emplace_back(archived(i), archived_node(i).dump());
    ASSERT_TRUE(cache_->nodes().upsert_nodes(rows).has_value());
  }
  static std::string archived(int i) { return fmt::format("Archive/Job {}/sheet-{:05}.dxf", i % 50, i); }
  static json archived_node(int i) {
    return node(archived(i), "file", {{"etag", "a"}, {"note", std::string(200, 'n')}});
  }
  // Damages an interior page of the node table under the running engine.
  void damage() {
    testing::overwrite_page(database(), testing::middle_tree_page(database(), "nodes", "internal"), 0x00);
    testing::bump_change_counter(database());
  }
  // "Jobs" pinned with its one file stored.
  void pin_jobs() {
    const json plan = node("Jobs/plan.pdf", "file", {{"etag", "v1"}});
    cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {plan}, 1, false)});
    cloud_.on("GET", content_url(plan), Reply{.body = "old plan"});
    ASSERT_TRUE(engine_->pin_folder("Jobs").has_value());
    ASSERT_TRUE(cache_->folder().has_content("Jobs/plan.pdf"));
  }
};

// A listing that meets the damage is answered at once, from a new cache
// that took the damaged one's place in the same run; the drive stays
// online. The old cache's content is no longer served, its pins are gone,
// and the status says so, over every sync, until a folder is pinned again;
// the user is told once.
TEST_F(DamagedCache, AListingThatMeetsDamageIsAnsweredFromANewCacheAndTheLostPinsAreTold) {
  pin_jobs();
  fill_archive();
  damage();
  const std::vector<json> job7 = {node("Archive/Job 7/sheet-00007.dxf", "file", {{"etag", "b"}})};
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Archive/Job 7", job7, 1, false)});

  auto listed = engine_->list_folder("Archive/Job 7");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().path, "Archive/Job 7/sheet-00007.dxf");
  EXPECT_TRUE(engine_->is_online());
  const cache::DamageReport report = cache_->damage();
  ASSERT_TRUE(report.set_aside_while_running.has_value());
  EXPECT_TRUE(fs::exists(*report.set_aside_while_running));
  EXPECT_EQ(cache_->generation(), 1u);
  EXPECT_FALSE(fs::exists(cache_dir() / "drive.db.damaged"));

  // The new cache: the listed entry, nothing of the old one.
  auto cached = engine_->list_cached_folder("Archive/Job 7");
  ASSERT_TRUE(cached.has_value()) << cached.error().chain();
  EXPECT_EQ(cached->size(), 1u);
  EXPECT_FALSE(cache_->folder().has_content("Jobs/plan.pdf"));
  EXPECT_THAT(engine_->pinned_paths().value(), ::testing::IsEmpty());
  const json newer = node("Jobs/plan.pdf", "file", {{"etag", "v2"}});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(newer)});
  cloud_.on("GET", content_url(newer), Reply{.body = "new plan"});
  auto content = engine_->read_file_content("Jobs/plan.pdf");
  ASSERT_TRUE(content.has_value()) << content.error().chain();
  EXPECT_EQ(read(content->copy.path()), "new plan");

  // Told once; shown over every sync until the next pin.
  const std::optional<sync::Notice> told = engine_->take_cache_notice();
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->title, "Offline cache started afresh");
  EXPECT_THAT(told->body, StartsWith("The offline cache was damaged and has been started afresh, without its pinned "
                                     "folders (the old one is kept as drive.db.unreadable-"));
  EXPECT_EQ(engine_->take_cache_notice(), std::nullopt);
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({newer}, "c2", false)});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, kPinsLost);
  engine_->status().set_syncing("Checking for changes");
  EXPECT_EQ(engine_->status_snapshot().detail, kPinsLost);

  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {newer}, 1, false)});
  ASSERT_TRUE(engine_->pin_folder("Jobs").has_value());
  EXPECT_EQ(engine_->status_snapshot().phase, "idle");
  EXPECT_EQ(engine_->take_cache_notice(), std::nullopt);
  EXPECT_EQ(read(cache_->folder().content_path("Jobs/plan.pdf")), "new plan");
}

// A pin's offline copy under way when its cache is set aside stops at its
// next file: it stores nothing into the new cache, which does not pin it.
TEST_F(DamagedCache, APinUnderWayStopsAtItsNextFileWhenItsCacheIsSetAside) {
  fill_archive();
  std::vector<json> files;
  for (int i = 0; i < 40; ++i) files.push_back(node(fmt::format("Big/f{:02}.dxf", i), "file", {{"etag", "v1"}}));
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Big", files, 1, false)});
  int downloads = 0;
  for (const json& file : files) {
    cloud_.on("GET", content_url(file), [&, path = file["path"].get<std::string>()](const RecordedRequest&) {
      // The tenth download: the cache is damaged, and a reader meets it.
      if (++downloads == 10) {
        damage();
        EXPECT_FALSE(cache_->listing().list_child_nodes("Archive/Job 7").has_value());
      }
      return Reply{.body = "content of " + path, .content_type = "application/octet-stream"};
    });
  }
  auto pinned = engine_->pin_folder("Big");
  ASSERT_TRUE(pinned.has_value()) << pinned.error().chain();
  EXPECT_EQ(*pinned, sync::PinnedCopy::Unpinned);
  EXPECT_LE(downloads, 11);  // the one under way, at most
  EXPECT_EQ(cache_->generation(), 1u);
  EXPECT_THAT(engine_->pinned_paths().value(), ::testing::IsEmpty());
  for (const json& file : files) {
    const std::string path = file["path"].get<std::string>();
    EXPECT_FALSE(cache_->folder().has_content(path)) << path;
    EXPECT_EQ(cache_->records().cached_etag(path).value(), std::nullopt) << path;
  }
  EXPECT_EQ(engine_->status_snapshot().detail, kPinsLost);
}

// Through the WebDAV server: the root's PROPFIND that meets the damage is
// answered 207, from the new cache, and so is the next one. Prints the time
// from the request that met the damage to its answer.
TEST(DamagedCacheThroughTheServer, TheRootListsAtOnce) {
  DriveStack stack;
  stack.drive().add_file("Jobs/plan.pdf", "plan");
  stack.drive().add_folder("Archive");
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < kArchived; ++i) {
    const std::string path = fmt::format("Archive/Job {}/sheet-{:05}.dxf", i % 50, i);
    rows.emplace_back(
        path, json{{"name", "sheet"}, {"path", path}, {"type", "file"}, {"note", std::string(200, 'n')}}.dump());
  }
  ASSERT_TRUE(stack.cache().nodes().upsert_nodes(rows).has_value());
  const fs::path database = stack.cache().cache_dir() / "drive.db";
  WebdavServer server(webdav::engine_backend(stack.engine()));
  const std::string propfind =
      fmt::format("PROPFIND {}/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\n\r\n", server.prefix());
  testing::overwrite_page(database, testing::middle_tree_page(database, "nodes", "internal"), 0x00);
  testing::bump_change_counter(database);

  const auto met = std::chrono::steady_clock::now();
  const RawAnswer first = exchange(server.port(), propfind);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - met).count();
  EXPECT_EQ(first.status, 207) << first.head << first.body;
  EXPECT_THAT(first.body, ::testing::HasSubstr("/Jobs</D:href>"));
  EXPECT_EQ(stack.cache().generation(), 1u);
  EXPECT_EQ(exchange(server.port(), propfind).status, 207);
  ::testing::Test::RecordProperty("damage_met_to_listing_ms", fmt::format("{:.1f}", ms));
  fmt::print("the root's PROPFIND that met the damage answered {} after {:.1f} ms\n", first.status, ms);
}

}  // namespace
}  // namespace drive_core::testing
