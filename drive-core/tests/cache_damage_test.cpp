// A damaged offline cache on real SQLite files: damage that opening finds,
// damage further in met by a statement while the store runs, the
// content folder going aside with its database, the bound on how many are
// kept, and the order of the steps through a crash or a power cut at each.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/child_listing.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/damaged_cache.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache_store_fixture.hpp"
#include "damaged_database.hpp"
#include "log.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using K = AsideStep::Kind;

// --- Decisions ------------------------------------------------------------------------

TEST(DamagedCacheDecisions, KeptDatabasesAreCountedByTheirNamesOnly) {
  struct Case {
    std::vector<std::string> names;
    std::size_t kept;
  };
  const Case cases[] = {
      {{}, 0},
      {{"drive.db", "files", "drive.db.damaged"}, 0},
      {{"drive.db.unreadable-20260131T235959Z"}, 1},
      {{"drive.db.unreadable-20260131T235959Z", "drive.db.unreadable-20260131T235959Z-2",
        "drive.db.unreadable-20260131T235959Z-journal", "files.unreadable-20260131T235959Z"},
       2},
      {{"drive.db.unreadable-2026", "drive.db.unreadable-20260131T235959Z-x", "drive.db.unreadable-20260131X235959Z",
        "drive.db.unreadable-", "x.drive.db.unreadable-20260131T235959Z"},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_kept_aside(c.names), c.kept) << ::testing::PrintToString(c.names);
  }
  EXPECT_EQ(plan_for_damage(0), DamagePlan::SetAside);
  EXPECT_EQ(plan_for_damage(kMostKeptAside - 1), DamagePlan::SetAside);
  EXPECT_EQ(plan_for_damage(kMostKeptAside), DamagePlan::KeepInUse);
  EXPECT_EQ(plan_for_damage(kMostKeptAside + 5), DamagePlan::KeepInUse);
  EXPECT_EQ(plan_for_damage(kMostKeptAside + 5, false), DamagePlan::SetAside);
}

TEST(DamagedCacheDecisions, ContentGoesAsideAndIsSyncedBeforeTheDatabaseMoves) {
  const std::string s = "20260131T235959Z";
  const AsideStep sync{K::SyncFolder, {}, {}};
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::vector<AsideStep> steps;
  };
  const Case cases[] = {
      {"everything",
       {"drive.db", "drive.db-journal", "files", "drive.db.damaged"},
       {{K::Rename, "files", "files.unreadable-" + s},
        sync,
        {K::Rename, "drive.db-journal", "drive.db.unreadable-" + s + "-journal"},
        {K::Rename, "drive.db", "drive.db.unreadable-" + s},
        sync,
        {K::Remove, "drive.db.damaged", {}},
        sync}},
      {"no journal, no mark",
       {"drive.db", "files"},
       {{K::Rename, "files", "files.unreadable-" + s},
        sync,
        {K::Rename, "drive.db", "drive.db.unreadable-" + s},
        sync}},
      {"content already aside",
       {"drive.db", "drive.db.damaged", "files.unreadable-" + s},
       {sync,
        {K::Rename, "drive.db", "drive.db.unreadable-" + s + "-2"},
        sync,
        {K::Remove, "drive.db.damaged", {}},
        sync}},
      {"only the mark left", {"drive.db.damaged"}, {sync, sync, {K::Remove, "drive.db.damaged", {}}, sync}},
      {"names taken up to -3",
       {"drive.db", "files", "drive.db.unreadable-" + s, "drive.db.unreadable-" + s + "-2-journal",
        "files.unreadable-" + s + "-3"},
       {{K::Rename, "files", "files.unreadable-" + s + "-4"},
        sync,
        {K::Rename, "drive.db", "drive.db.unreadable-" + s + "-4"},
        sync}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_aside_steps(c.present, s), c.steps);
  }
}

// --- Real files -------------------------------------------------------------------------

// The content files the fixture stores, by drive path, with their bytes.
const std::vector<std::pair<std::string, std::string>> kStored = {{"Jobs/Customer 1/plan.pdf", "old plan"},
                                                                  {"Jobs/Customer 2/cut.dxf", "old cut"}};

class CacheDamage : public CacheStoreTest {
 protected:
  fs::path database() const { return cache_dir_ / "drive.db"; }

  // Rows enough for a tree with interior pages below its root: `count`
  // files (a few hundred bytes each), their folders, a pin, a cursor and
  // stored contents.
  void fill(int count) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("Jobs/Customer {}/drawing-{:05}.dxf", i % 40, i);
      nlohmann::json node = nlohmann::json::parse(node_json(path, "file"));
      node["etag"] = fmt::format("etag-{:05}", i);
      node["pad"] = std::string(150 + i % 100, 'x');
      rows.emplace_back(path, node.dump());
    }
    ASSERT_TRUE(store_->nodes().upsert_nodes(rows).has_value());
    put_node("Jobs", "folder");
    ASSERT_TRUE(store_->pins().pin("Jobs").has_value());
    ASSERT_TRUE(store_->nodes().set_cursor("c-1").has_value());
    for (const auto& [path, bytes] : kStored) cache(path, bytes, "e1");
    sql("INSERT INTO cached_files (path, etag) SELECT path, etag FROM nodes WHERE rowid % 2 = 0");
  }

  // Damages a leaf in the middle of the node table under the open store
  // and has a statement meet it, as a listing would: the store marks the
  // cache for the next open.
  void damage_while_running() {
    testing::overwrite_page(database(), testing::middle_tree_page(database(), "nodes", "leaf"), 0xFF);
    testing::bump_change_counter(database());
    auto listed = store_->listing().list_child_nodes("");
    ASSERT_FALSE(listed.has_value());
    ASSERT_EQ(listed.error().kind(), ErrorKind::DamagedDatabase);
  }

  std::shared_ptr<CacheStore> reopen() {
    store_.reset();
    auto opened = CacheStore::open(cache_dir_);
    EXPECT_TRUE(opened.has_value()) << opened.error().chain();
    store_ = opened ? *opened : nullptr;
    return store_;
  }

  std::vector<std::string> names_starting(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache_dir_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The store is a new, empty cache: no rows, no pin, no stored content,
  // and none of the old content files under the content folder.
  void expect_started_afresh() {
    EXPECT_EQ(stored_node(*store_, "Jobs"), std::nullopt);
    EXPECT_THAT(store_->pins().list_pins().value(), IsEmpty());
    EXPECT_EQ(store_->nodes().get_cursor().value(), std::nullopt);
    for (const auto& [path, bytes] : kStored) {
      EXPECT_FALSE(store_->folder().has_content(path)) << path;
      EXPECT_FALSE(fs::exists(store_->folder().content_path(path))) << path;
    }
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(cache_dir_ / "files"), {}), 0);
  }

  // The old content files lie in `kept_content`, as they were.
  void expect_old_content_in(const fs::path& kept_content) {
    for (const auto& [path, bytes] : kStored) {
      const fs::path relative = fs::relative(store_->folder().content_path(path), cache_dir_ / "files");
      EXPECT_EQ(read_file(kept_content / relative), bytes) << path;
    }
  }

  static std::vector<std::string> warnings(const LogCapture& logs) {
    std::vector<std::string> lines;
    for (const LogEvent& e : logs.events()) {
      if (e.level == spdlog::level::warn) lines.push_back(e.text);
    }
    return lines;
  }
};

// Damage that SQLite meets when the cache opens (a file that is no
// database, a damaged header or schema page): the database goes aside with
// its content folder, under one time, and nothing of the old cache is
// served any more.
TEST_F(CacheDamage, DamageFoundAtOpenGoesAsideWithItsContent) {
  const auto zero_schema_page = [](const fs::path& db) {
    // The schema's b-tree on the first page, after the 100-byte file header.
    const std::string zeros(testing::database_page_size(db) - 100, '\0');
    const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 100), static_cast<ssize_t>(zeros.size()));
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"a text file in its place", [](const fs::path& db) { write_file(db, std::string(4096, 'x')); },
       "file is not a database"},
      {"its header overwritten", [](const fs::path& db) { testing::overwrite_page(db, 1, 0xFF); },
       "file is not a database"},
      {"its schema page zeroed", zero_schema_page, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill(300);
    store_.reset();
    c.damage(database());
    const std::string damaged = read_file(database());

    LogCapture logs;
    ASSERT_NE(reopen(), nullptr);
    const std::optional<fs::path> kept = store_->damage().opened.set_aside_as;
    ASSERT_TRUE(kept.has_value());
    const std::string name = kept->filename().string();
    EXPECT_THAT(name, MatchesRegex(R"(drive\.db\.unreadable-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(read_file(*kept), damaged);
    const fs::path kept_content = cache_dir_ / ("files" + name.substr(std::string("drive.db").size()));
    expect_old_content_in(kept_content);
    expect_started_afresh();
    EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db.damaged"));
    const DamageReport report = store_->damage();
    EXPECT_EQ(report.opened.kept_aside, 1u);
    EXPECT_FALSE(report.opened.kept_in_use);
    EXPECT_FALSE(report.met_while_running);
    EXPECT_THAT(warnings(logs),
                ElementsAre(fmt::format("offline cache database {} is damaged ({}); kept it as {} with its content "
                                        "folder and started an empty cache",
                                        database().string(), c.reason, kept->string())));

    // Once: the new cache opens as it is.
    ASSERT_NE(reopen(), nullptr);
    EXPECT_EQ(store_->damage().opened.set_aside_as, std::nullopt);
    EXPECT_EQ(names_starting("drive.db.unreadable-").size(), 1u);
    fs::remove_all(cache_dir_);
    ASSERT_NE(reopen(), nullptr);
  }
}

// Damage that a statement meets while the store runs (a page damaged under
// it) fails that statement with its own kind; the store marks the cache at
// once, and the next use of the store, by anyone, sets it aside with its
// content and goes on with a new, empty cache in the same run: the store
// works again without a restart, and the next open finds nothing to do.
TEST_F(CacheDamage, DamageMetWhileRunningIsSetAsideAtTheNextUseAndTheStoreGoesOn) {
  fill(3000);
  const std::uint32_t page = testing::middle_tree_page(database(), "nodes", "leaf");
  testing::overwrite_page(database(), page, 0xFF);
  testing::bump_change_counter(database());
  const std::string damaged_bytes = read_file(database());

  LogCapture logs;
  NodeTable& damaged = store_->nodes();
  auto listed = store_->listing().list_child_nodes("");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), ErrorKind::DamagedDatabase);
  EXPECT_EQ(listed.error().message(), "database disk image is malformed");
  EXPECT_EQ(read_file(cache_dir_ / "drive.db.damaged"), "database disk image is malformed\n");
  // A part taken before the next use answers for the damaged cache still.
  EXPECT_EQ(damaged.get_cursor().value(), "c-1");

  EXPECT_EQ(store_->generation(), 1u);
  const DamageReport report = store_->damage();
  ASSERT_TRUE(report.set_aside_while_running.has_value());
  const fs::path kept = *report.set_aside_while_running;
  EXPECT_THAT(kept.filename().string(), MatchesRegex(R"(drive\.db\.unreadable-[0-9]{8}T[0-9]{6}Z)"));
  EXPECT_EQ(read_file(kept), damaged_bytes);
  EXPECT_EQ(report.kept_aside, 1u);
  EXPECT_TRUE(report.pins_lost);
  EXPECT_FALSE(report.met_while_running);
  EXPECT_THAT(warnings(logs),
              ElementsAre(fmt::format("offline cache database {} is damaged (database disk image is malformed); "
                                      "setting it aside",
                                      database().string()),
                          fmt::format("offline cache database {} is damaged (database disk image is malformed); kept "
                                      "it as {} with its content folder and started an empty cache",
                                      database().string(), kept.string())));
  const std::string name = kept.filename().string();
  expect_old_content_in(cache_dir_ / ("files" + name.substr(std::string("drive.db").size())));
  expect_started_afresh();
  EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db.damaged"));
  put_node("Jobs", "folder");
  cache("Jobs/new.pdf", "new");
  EXPECT_EQ(paths_of(store_->listing().list_child_nodes("").value()), std::vector<std::string>{"Jobs"});

  ASSERT_NE(reopen(), nullptr);
  EXPECT_EQ(store_->damage().opened.set_aside_as, std::nullopt);
  EXPECT_EQ(store_->damage().opened.kept_aside, 1u);
  EXPECT_EQ(read_file(store_->folder().content_path("Jobs/new.pdf")), "new");
  EXPECT_EQ(names_starting("drive.db.unreadable-").size(), 1u);
}

// A fresh cache that is damaged again and again is set aside again only
// while the folder keeps fewer than kMostKeptAside: then it stays in use,
// marked, and says so, in the run and start after start; a database that
// cannot be opened at all then fails the open with what to do.
TEST_F(CacheDamage, ACacheDamagedAgainAndAgainIsNotSetAsideWithoutBound) {
  for (std::size_t round = 1; round <= kMostKeptAside + 1; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    fill(3000);
    damage_while_running();
    const bool set_aside = round <= kMostKeptAside;
    EXPECT_EQ(store_->generation(), std::min(round, kMostKeptAside));
    const DamageReport report = store_->damage();
    EXPECT_TRUE(report.set_aside_while_running.has_value());
    EXPECT_EQ(report.met_while_running, !set_aside);
    EXPECT_EQ(report.kept_aside, std::min<std::size_t>(round, kMostKeptAside));
    EXPECT_EQ(names_starting("drive.db.unreadable-").size(), std::min<std::size_t>(round, kMostKeptAside));
    EXPECT_EQ(names_starting("files.unreadable-").size(), std::min<std::size_t>(round, kMostKeptAside));
    EXPECT_EQ(fs::exists(cache_dir_ / "drive.db.damaged"), !set_aside);
    if (!set_aside) {
      EXPECT_TRUE(stored_node(*store_, "Jobs").has_value());  // the damaged cache, in use
    }
  }
  // The next start keeps it in use too.
  ASSERT_NE(reopen(), nullptr);
  EXPECT_TRUE(store_->damage().opened.kept_in_use);
  EXPECT_TRUE(stored_node(*store_, "Jobs").has_value());

  // Without its database (gone by hand), the damaged cache's content and
  // mark still go: no old content beside the new database.
  store_.reset();
  fs::remove(database());
  ASSERT_NE(reopen(), nullptr);
  expect_started_afresh();
  expect_old_content_in(cache_dir_ / names_starting("files.unreadable-").back());
  EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db.damaged"));
  EXPECT_EQ(names_starting("drive.db.unreadable-").size(), kMostKeptAside);

  store_.reset();
  write_file(database(), std::string(4096, 'x'));
  auto opened = CacheStore::open(cache_dir_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::DamagedDatabase);
  EXPECT_EQ(opened.error().message(),
            fmt::format("the offline cache in {} is damaged and {} damaged caches are already kept there: remove "
                        "them to start afresh",
                        cache_dir_.string(), kMostKeptAside));
  EXPECT_EQ(names_starting("drive.db.unreadable-").size(), kMostKeptAside);

  // Once they are removed, the next open starts afresh.
  for (const std::string& name : names_starting("drive.db.unreadable-")) fs::remove(cache_dir_ / name);
  ASSERT_NE(reopen(), nullptr);
  EXPECT_TRUE(store_->damage().opened.set_aside_as.has_value());
}

// The parts of the damaged cache, taken by callers before it was set aside,
// stay valid and refuse their work: no crash, nothing of theirs reaches the
// new cache (no row in its database, no file in its content folder, no
// journal beside it), and their answers are no longer the old cache's.
TEST_F(CacheDamage, TheDamagedCachesPartsRefuseAndNothingOfThemReachesTheNewCache) {
  fill(3000);
  NodeTable& nodes = store_->nodes();
  NodeLookups& lookups = store_->lookups();
  ChildListing& listing = store_->listing();
  PinTable& pins = store_->pins();
  ContentRecords& records = store_->records();
  ContentFolder& folder = store_->folder();
  ASSERT_TRUE(lookups.get_node_record("Jobs").value().has_value());  // remembered by the look-ups
  const fs::path source = root_ / "source";
  write_file(source, "bytes");
  auto staged = records.stage_content("Jobs/staged.pdf", source, "s");  // staged before, recorded after
  ASSERT_TRUE(staged.has_value());
  damage_while_running();
  ASSERT_EQ(store_->generation(), 1u);

  const auto refused = [](const auto& result) { return !result && result.error().has(ErrorKind::DamagedDatabase); };
  std::vector<StagedContent> group;
  group.push_back(std::move(*staged));
  EXPECT_TRUE(refused(nodes.upsert_node("Jobs/x", node_json("Jobs/x", "file"))));
  EXPECT_TRUE(refused(nodes.set_cursor("c-9")));
  EXPECT_TRUE(refused(nodes.get_cursor()));
  EXPECT_TRUE(refused(lookups.get_node_record("Jobs")));
  EXPECT_TRUE(refused(lookups.lookup_read("Jobs/Customer 1/plan.pdf")));
  EXPECT_TRUE(refused(listing.list_child_nodes("Jobs")));
  EXPECT_TRUE(refused(pins.pin("Old")));
  EXPECT_TRUE(refused(pins.list_pins()));
  EXPECT_TRUE(refused(records.mark_cached("Jobs/y.pdf", source, "y")));
  EXPECT_TRUE(refused(records.stage_empty("Jobs/z.pdf", "z")));
  EXPECT_TRUE(refused(records.record_staged(std::move(group)).front()));
  EXPECT_TRUE(refused(folder.remove_content("Jobs/Customer 1/plan.pdf")));
  EXPECT_TRUE(refused(folder.locate_content("Jobs/Customer 1/plan.pdf")));
  EXPECT_FALSE(folder.has_content("Jobs/Customer 1/plan.pdf"));
  EXPECT_FALSE(folder.open_present_content("Jobs/Customer 1/plan.pdf").has_value());
  EXPECT_TRUE(refused(folder.content_usage()));

  expect_started_afresh();
  EXPECT_THAT(node_paths(), IsEmpty());
  EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "0");
  EXPECT_EQ(query("SELECT count(*) FROM sync_state")[0][0], "0");
  EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db-journal"));
  // The new cache's parts are others, and work.
  EXPECT_NE(&store_->nodes(), &nodes);
  ASSERT_TRUE(store_->nodes().set_cursor("c-2").has_value());
  EXPECT_EQ(store_->nodes().get_cursor().value(), "c-2");
}

// A cache folder where the mark cannot be written cannot have its cache set
// aside: the store says so, instead of promising a new cache, and the
// damaged cache stays in use as far as it can (its whole tables work).
TEST_F(CacheDamage, AFolderThatCannotBeWrittenKeepsTheDamagedCacheAndSaysSo) {
  fill(3000);
  // Something in the mark's way, as a folder the program may not write.
  fs::create_directories(cache_dir_ / "drive.db.damaged" / "in the way");
  LogCapture logs;
  damage_while_running();
  EXPECT_EQ(store_->generation(), 0u);
  const DamageReport report = store_->damage();
  EXPECT_TRUE(report.met_while_running);
  ASSERT_TRUE(report.not_set_aside.has_value());
  EXPECT_EQ(*report.not_set_aside, "Is a directory (os error 21)");
  EXPECT_FALSE(report.set_aside_while_running.has_value());
  EXPECT_FALSE(report.pins_lost);
  EXPECT_THAT(names_starting("drive.db.unreadable-"), IsEmpty());
  EXPECT_THAT(warnings(logs), ElementsAre(fmt::format("offline cache database {} is damaged (database disk image is "
                                                      "malformed); it stays in use: the folder cannot be written (Is "
                                                      "a directory (os error 21))",
                                                      database().string())));
  ASSERT_TRUE(store_->nodes().set_cursor("c-2").has_value());
  EXPECT_EQ(store_->nodes().get_cursor().value(), "c-2");
  EXPECT_THAT(store_->pins().list_pins().value(), ElementsAre("Jobs"));
  for (const auto& [path, bytes] : kStored) EXPECT_TRUE(store_->folder().has_content(path)) << path;
}

// A process killed once the damage was marked, before its store set the
// cache aside: the next open does it.
TEST_F(CacheDamage, ASetAsideCutShortByACrashIsFinishedByTheNextOpen) {
  fill(3000);
  store_.reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto store = CacheStore::open(cache_dir_);
    if (!store) ::_exit(1);
    testing::overwrite_page(database(), testing::middle_tree_page(database(), "nodes", "leaf"), 0xFF);
    testing::bump_change_counter(database());
    if ((*store)->listing().list_child_nodes("").has_value()) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(fs::exists(cache_dir_ / "drive.db.damaged"));

  ASSERT_NE(reopen(), nullptr);
  ASSERT_TRUE(store_->damage().opened.set_aside_as.has_value());
  EXPECT_TRUE(store_->damage().pins_lost);
  expect_started_afresh();
  EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db.damaged"));
}

// --- A crash or a power cut at every step of setting aside ---------------------------

// Setting aside is cut after each of its steps. A crash keeps every step
// taken; a power cut may also undo any step taken since the last sync of
// the folder that returned (each rename or removal on its own: the file
// system keeps each one whole or not at all). Whatever is left, the next
// open finds no old content beside its database and loses none of it.
TEST_F(CacheDamage, SettingAsideSurvivesACrashOrAPowerCutAfterEveryStep) {
  fill(300);
  store_.reset();
  // Damage the open finds itself, for the cuts before the mark was made.
  testing::overwrite_page(database(), 1, 0xFF);
  write_file(cache_dir_ / "drive.db-journal", "an old journal");
  const std::string old_database = read_file(database());
  const fs::path pristine = root_ / "pristine";
  fs::copy(cache_dir_, pristine, fs::copy_options::recursive);

  for (bool marked : {true, false}) {
    std::vector<std::string> present = {"drive.db", "drive.db-journal", "files"};
    if (marked) present.emplace_back(kDamageMarkName);
    const std::vector<AsideStep> steps = set_aside_steps(present, "20000101T000000Z");
    for (std::size_t taken = 0; taken <= steps.size(); ++taken) {
      // The steps since the last sync that returned may each be undone.
      std::size_t synced = 0;
      for (std::size_t i = 0; i < taken; ++i) {
        if (steps[i].kind == K::SyncFolder) synced = i + 1;
      }
      const std::size_t loose = taken - synced;
      for (std::uint32_t undone = 0; undone < (1u << loose); ++undone) {
        SCOPED_TRACE(fmt::format("marked {}, cut after {} steps, undone {:b}", marked, taken, undone));
        store_.reset();
        fs::remove_all(cache_dir_);
        fs::copy(pristine, cache_dir_, fs::copy_options::recursive);
        if (marked) write_file(cache_dir_ / kDamageMarkName, "reason\n");
        ASSERT_TRUE(carry_out(cache_dir_, std::span(steps).first(taken)).has_value());
        for (std::size_t i = loose; i-- > 0;) {
          if ((undone & (1u << i)) == 0) continue;
          const AsideStep& step = steps[synced + i];
          if (step.kind == K::Rename) fs::rename(cache_dir_ / step.to, cache_dir_ / step.name);
          if (step.kind == K::Remove) write_file(cache_dir_ / step.name, "reason\n");
        }

        ASSERT_NE(reopen(), nullptr);
        expect_started_afresh();
        EXPECT_FALSE(fs::exists(cache_dir_ / "drive.db-journal"));
        EXPECT_FALSE(fs::exists(cache_dir_ / kDamageMarkName));
        std::size_t databases = 0;
        for (const std::string& name : names_starting("drive.db.unreadable-")) {
          if (name.ends_with("-journal")) {
            EXPECT_EQ(read_file(cache_dir_ / name), "an old journal");
          } else {
            databases += read_file(cache_dir_ / name) == old_database ? 1 : 0;
          }
        }
        EXPECT_EQ(databases, 1u);
        const std::vector<std::string> kept_content = names_starting("files.unreadable-");
        ASSERT_EQ(kept_content.size(), 1u);
        expect_old_content_in(cache_dir_ / kept_content.front());
      }
    }
  }
}

}  // namespace
}  // namespace drive_core::cache
