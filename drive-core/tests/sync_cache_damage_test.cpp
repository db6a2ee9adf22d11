// The drive engine over a cache database that is damaged under it: what a
// listing and a change sync answer, what the status says meanwhile, and
// what the next start serves.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "damaged_database.hpp"
#include "engine_fixture.hpp"
#include "sync/damage_status.hpp"

namespace drive_core::testing {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;

constexpr int kArchived = 12000;

// The status line for each thing known of damage; none for a whole cache.
TEST(DamageStatus, TheLineSaysWhatBecomesOfTheCache) {
  using cache::DamageReport;
  using cache::OpenedDamage;
  const std::filesystem::path dir = "/home/u/.local/share/corvane/c1";
  const std::string next_start =
      "The offline cache is damaged; it will be started afresh, without its pinned folders, at the next start";
  const std::string remove_them = fmt::format(
      "The offline cache is damaged; {} damaged caches are already kept in {}: remove them to have it started "
      "afresh at the next start",
      cache::kMostKeptAside, dir.string());
  struct Case {
    const char* name;
    DamageReport report;
    std::optional<std::string> line;
  };
  const OpenedDamage whole{.set_aside_as = std::nullopt, .kept_in_use = false, .kept_aside = 0};
  const OpenedDamage set_aside{
      .set_aside_as = dir / "drive.db.unreadable-20260131T235959Z", .kept_in_use = false, .kept_aside = 1};
  const OpenedDamage kept_in_use{
      .set_aside_as = std::nullopt, .kept_in_use = true, .kept_aside = cache::kMostKeptAside};
  const Case cases[] = {
      {"whole", {.opened = whole, .met_while_running = false}, std::nullopt},
      {"started afresh at open", {.opened = set_aside, .met_while_running = false}, std::nullopt},
      {"met while running", {.opened = whole, .met_while_running = true}, next_start},
      {"met again after a set-aside", {.opened = set_aside, .met_while_running = true}, next_start},
      {"kept in use at open", {.opened = kept_in_use, .met_while_running = false}, remove_them},
      {"kept in use and met", {.opened = kept_in_use, .met_while_running = true}, remove_them},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::damaged_cache_text(c.report, dir), c.line);
    const sync::SyncStatusSnapshot synced{.phase = "idle", .detail = "", .done = 3, .total = 9, .last_sync = 5};
    sync::SyncStatusSnapshot shown = synced;
    if (c.line) {
      shown.phase = "error";
      shown.detail = *c.line;
    }
    EXPECT_EQ(sync::with_cache_damage(synced, c.report, dir), shown);
  }
  EXPECT_EQ(sync::started_afresh_text(whole), std::nullopt);
  EXPECT_EQ(sync::started_afresh_text(set_aside),
            "The offline cache was damaged and has been started afresh, without its pinned folders (the old one is "
            "kept as drive.db.unreadable-20260131T235959Z)");
}

class DamagedCache : public EngineTest {
 protected:
  std::filesystem::path cache_dir() const { return root_ / "cache" / "c1"; }
  std::filesystem::path database() const { return cache_dir() / "drive.db"; }

  // Rows enough for interior pages below the node table's root.
  void fill_archive() {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < kArchived; ++i) rows.emplace_back(archived(i), archived_node(i, "a").dump());
    ASSERT_TRUE(cache_->nodes().upsert_nodes(rows).has_value());
  }
  static std::string archived(int i) { return fmt::format("Archive/Job {}/sheet-{:05}.dxf", i % 50, i); }
  static json archived_node(int i, const std::string& etag) {
    return node(archived(i), "file", {{"etag", etag}, {"note", std::string(200, 'n')}});
  }

  // A new store and engine on the same folder, as the next start opens them.
  void restart() {
    engine_.reset();
    cache_.reset();
    auto store = cache::CacheStore::open(cache_dir());
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    cache_ = *store;
    sync::EngineOptions options;
    options.clock = [this] { return now_; };
    options.temp_dir = root_ / "tmp";
    engine_ =
        sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), kToken, "c1"), cache_, options);
  }
};

// A page in the middle of the node table damaged under a running engine:
// the listing and the change sync that read it fail with the damage's own
// kind, and the status says, whatever the sync sets after, that the cache
// will be started afresh. The next start sets it aside with its content:
// the pinned file is no longer served from its old bytes.
TEST_F(DamagedCache, AListingAndAChangeSyncSayItAndTheNextStartServesNoOldContent) {
  const json plan = node("Jobs/plan.pdf", "file", {{"etag", "v1"}});
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {plan}, 1, false)});
  cloud_.on("GET", content_url(plan), Reply{.body = "old plan"});
  ASSERT_TRUE(cache_->pins().pin("Jobs").has_value());
  ASSERT_TRUE(engine_->cache_folder("Jobs").has_value());
  ASSERT_TRUE(std::filesystem::exists(cache_->folder().content_path("Jobs/plan.pdf")));
  fill_archive();

  testing::overwrite_page(database(), testing::middle_tree_page(database(), "nodes", "internal"), 0x00);
  testing::bump_change_counter(database());
  std::vector<json> changed;
  for (int i = 0; i < kArchived; i += kArchived / 500) changed.push_back(archived_node(i, "b"));
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page(changed, "c2", false)});

  const Result<void> synced = engine_->sync_changes();
  ASSERT_FALSE(synced.has_value());
  EXPECT_TRUE(synced.error().has(ErrorKind::DamagedDatabase)) << synced.error().chain();
  const auto listed = engine_->list_cached_folder("Archive/Job 7");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().has(ErrorKind::DamagedDatabase)) << listed.error().chain();

  const std::string damaged =
      "The offline cache is damaged; it will be started afresh, without its pinned folders, at the next start";
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, damaged);
  engine_->status().set_syncing("Checking for changes");
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, damaged);

  const json newer = node("Jobs/plan.pdf", "file", {{"etag", "v2"}});
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {newer}, 1, false)});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(newer)});
  cloud_.on("GET", content_url(newer), Reply{.body = "new plan"});
  restart();
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_THAT(engine_->status_snapshot().detail,
              StartsWith("The offline cache was damaged and has been started afresh, without its pinned folders (the "
                         "old one is kept as drive.db.unreadable-"));
  EXPECT_FALSE(std::filesystem::exists(cache_->folder().content_path("Jobs/plan.pdf")));
  EXPECT_FALSE(cache_->folder().has_content("Jobs/plan.pdf"));
  EXPECT_THAT(cache_->pins().list_pins().value(), ::testing::IsEmpty());
  auto content = engine_->read_file_content("Jobs/plan.pdf");
  ASSERT_TRUE(content.has_value()) << content.error().chain();
  EXPECT_EQ(read(content->copy.path()), "new plan");
  // The new cache works: the next change sync succeeds and clears the line.
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({newer}, "c3", false)});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_EQ(engine_->status_snapshot().phase, "idle");
}

}  // namespace
}  // namespace drive_core::testing
