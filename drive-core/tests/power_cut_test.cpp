// Power cuts while content is stored and removed, judged by what a file
// system without a journal keeps: the steps of a real pin (of one stored
// file, of an unpin, an eviction, a subtree removal, a move) are recorded as
// they reach the cache folder, the database and its journal included
// (fixtures/fs_recorder.hpp), and the power is cut, in the model, after
// every one of them (fixtures/power_cut.hpp; the model's own rules are
// power_cut_judge_test's). No cut may leave a database that SQLite finds
// torn or cannot read, a row naming a missing, torn or older file, a torn
// file under a content name, nor the file of a row that a commit removed.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/owner_lock.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "fs_recorder.hpp"
#include "fs_util.hpp"
#include "killed_owner.hpp"
#include "power_cut.hpp"
#include "sync/engine.hpp"
#include "test_files.hpp"

namespace drive_core::fs_util {
// The way's name in test names and messages.
void PrintTo(GroupDurability way, std::ostream* out) {
  *out << (way == GroupDurability::SyncFileSystem ? "SyncFileSystem" : "SyncEach");
}
}  // namespace drive_core::fs_util

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using power_cut::Event;
using power_cut::Row;
using power_cut::Versions;
using K = Event::Kind;

// --- A real pin, cut after every step -------------------------------------------

const std::string kDrive = "/companies/c1/drive/";
constexpr int kFolders = 3;
constexpr int kFilesPerFolder = 87;  // 261 files over 161 of the 256 content folders: three groups

// The content file of a drive path, relative to the cache folder.
std::string content_file(const std::string& path) {
  const std::string hash = sha256_hex(path);
  return "files/" + hash.substr(0, 2) + "/" + hash;
}

// The cached_files rows SQLite reads from an open database, checked whole
// first; none when it cannot read them.
std::optional<std::vector<Row>> read_rows(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  bool whole = false;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* verdict = sqlite3_column_text(stmt, 0);
    whole = verdict != nullptr && std::string_view(reinterpret_cast<const char*>(verdict)) == "ok";
  }
  sqlite3_finalize(stmt);
  if (!whole) return std::nullopt;
  std::vector<Row> rows;
  if (sqlite3_prepare_v2(db, "SELECT path, etag FROM cached_files ORDER BY path", -1, &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto text = [&](int column) {
      const auto* bytes = sqlite3_column_text(stmt, column);
      return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes));
    };
    rows.push_back(Row{content_file(text(0)), text(1)});
  }
  sqlite3_finalize(stmt);
  if (step != SQLITE_DONE) return std::nullopt;
  return rows;
}

// The cache's database as SQLite finds it at the next start after a cut:
// the database file and its journal (when one is there) written into a
// folder of their own and opened there, so that SQLite rolls a hot journal
// back as it would, then read.
class SqliteAfterCut {
 public:
  SqliteAfterCut() : dir_(fs::temp_directory_path() / ("power-cut-read-" + uuid_v4_simple())) {
    fs::create_directories(dir_);
  }
  ~SqliteAfterCut() { fs::remove_all(dir_); }
  SqliteAfterCut(const SqliteAfterCut&) = delete;
  SqliteAfterCut& operator=(const SqliteAfterCut&) = delete;

  std::optional<std::vector<Row>> read(const std::string& database, const std::string* journal) const {
    const fs::path file = dir_ / "drive.db";
    const fs::path journal_file = dir_ / "drive.db-journal";
    write_file(file, database);
    fs::remove(journal_file);
    if (journal != nullptr) write_file(journal_file, *journal);
    sqlite3* db = nullptr;
    std::optional<std::vector<Row>> rows;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) rows = read_rows(db);
    sqlite3_close(db);
    return rows;
  }
  // The database of the cache folder, the steps' paths relative to it.
  power_cut::Database database() const {
    return {.file = "drive.db",
            .journal = "drive.db-journal",
            .read = [this](const std::string& d, const std::string* j) { return read(d, j); }};
  }
  // The rows of a database file, without a journal.
  std::vector<Row> rows_of(const std::string& database) const {
    return read(database, nullptr).value_or(std::vector<Row>{});
  }

 private:
  fs::path dir_;
};

// The steps of a kind, of the paths that begin with `under`.
std::size_t count(const std::vector<Event>& events, K kind, std::string_view under = "") {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const Event& e) { return e.kind == kind && e.path.starts_with(under); }));
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("power-cut-" + uuid_v4_simple());
    fs::create_directories(root_ / "tmp");
    open_cache();
  }
  // The store of root_/cache and an engine over it (the store opened anew
  // is the next start after a cut).
  void open_cache() {
    auto store = cache::CacheStore::open(root_ / "cache");
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    cache_ = *store;
    http::Settings settings;
    settings.ca_file = cloud_.ca_file();
    auto api = std::make_shared<api::ApiClient>(cloud_.base_url(), "token", "c1", settings);
    sync::EngineOptions options;
    options.temp_dir = root_ / "tmp";
    engine_ = sync::DriveEngine::create(api, cache_, options);
  }
  void TearDown() override {
    engine_.reset();
    cache_.reset();
    fs::remove_all(root_);
  }

  // The folder recorded: the database, its journal and the content folder.
  fs::path cache_dir() const { return root_ / "cache"; }
  fs::path database() const { return cache_dir() / "drive.db"; }

  // The bytes of a path's version: sizes from a few bytes to a few pages.
  static std::string bytes_of(const std::string& path, int version) {
    const std::string line = fmt::format("{} version {}\n", path, version);
    std::string bytes;
    const std::size_t size = 20 + std::hash<std::string>{}(path) % 9000;
    while (bytes.size() < size) bytes += line;
    return bytes;
  }

  // Serves the pinned folder "Pin": kFolders folders of kFilesPerFolder
  // files, each at the version `versions_` holds for it when asked.
  void serve_pin() {
    std::vector<json> folders;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = fmt::format("Pin/d{}", f);
      folders.push_back({{"name", fmt::format("d{}", f)}, {"path", folder}, {"type", "folder"}});
      std::vector<json> files;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string path = fmt::format("{}/f-{:03}.dxf", folder, i);
        versions_[path] = 1;
        files.push_back({{"name", fmt::format("f-{:03}.dxf", i)},
                         {"path", path},
                         {"type", "file"},
                         {"entity_type", "project_file"},
                         {"entity_id", sha256_hex(path).substr(0, 16)}});
        cloud_.on("GET", kDrive + "files/" + sha256_hex(path).substr(0, 16) + "/content",
                  [this, path](const RecordedRequest&) {
                    return Reply{.body = bytes_of(path, versions_.at(path)),
                                 .content_type = "application/octet-stream"};
                  });
      }
      listings_[folder] = std::move(files);
    }
    listings_["Pin"] = std::move(folders);
    cloud_.on("GET", kDrive + "tree", [this](const RecordedRequest& request) {
      const std::string path = request.query_value("path").value_or("");
      std::vector<json> nodes = listings_[path];
      for (json& n : nodes) {
        if (n["type"] == "file") n["etag"] = fmt::format("v{}", versions_.at(n["path"].get<std::string>()));
      }
      return Reply{.body = FakeCloud::envelope({{"path", path},
                                                {"nodes", nodes},
                                                {"page", 1},
                                                {"per_page", 1000},
                                                {"total", nodes.size()},
                                                {"has_more", false}})};
    });
  }

  // Every version served so far, by content file.
  Versions served() const {
    Versions all;
    for (const auto& [path, latest] : versions_) {
      for (int v = 1; v <= latest; ++v) all[content_file(path)].emplace_back(fmt::format("v{}", v), bytes_of(path, v));
    }
    return all;
  }

  // The recording replayed to its end agrees with the cache folder: the
  // recorder saw every change the run made to the content files and the
  // database.
  void expect_recording_matches_the_folder(const std::vector<Event>& events, const Versions& versions) {
    power_cut::Disk disk;
    for (const Event& e : events) ASSERT_EQ(disk.apply(e), std::nullopt) << power_cut::describe(e);
    for (const auto& [file, list] : versions) {
      EXPECT_EQ(disk.now(file), read_file(cache_dir() / file)) << file;
    }
    EXPECT_EQ(disk.now("drive.db"), read_file(database()));
    EXPECT_EQ(disk.now("drive.db-journal"), std::nullopt);
  }

  static void expect_no_fault(const power_cut::Verdict& verdict) {
    EXPECT_EQ(verdict.faults, 0u) << ::testing::PrintToString(verdict.first_faults);
  }

  FakeCloud cloud_{FakeCloud::Scheme::Https};
  SqliteAfterCut sqlite_;
  fs::path root_;
  std::shared_ptr<cache::CacheStore> cache_;
  std::shared_ptr<sync::DriveEngine> engine_;
  std::map<std::string, int> versions_;
  std::map<std::string, std::vector<json>> listings_;
};

class PowerCutEitherWay : public PowerCut, public ::testing::WithParamInterface<fs_util::GroupDurability> {};

TEST_P(PowerCutEitherWay, APinAndItsRefreshLeaveNoRowWithoutItsWholeFile) {
  cache_->records().set_group_durability(GetParam());
  serve_pin();
  const std::size_t files = versions_.size();
  FsRecording recording(cache_dir(), database());
  ASSERT_TRUE(engine_->cache_folder("Pin").has_value());
  // Every third file changes: the refresh replaces those under their rows.
  std::size_t changed = 0;
  for (auto& [path, version] : versions_) {
    if (changed++ % 3 == 0) version = 2;
  }
  ASSERT_TRUE(engine_->cache_folder("Pin").has_value());
  const std::vector<Event> events = recording.finish();
  const Versions versions = served();

  // The recording holds the run: each download staged and renamed into
  // place, each group committed.
  const std::size_t downloads = files + (files + 2) / 3;
  EXPECT_EQ(count(events, K::Create, "files/"), downloads);
  EXPECT_EQ(count(events, K::Rename), downloads);
  EXPECT_EQ(count(events, K::Unsupported), 0u);
  expect_recording_matches_the_folder(events, versions);

  const power_cut::Verdict verdict = power_cut::cut_after_every_step(events, versions, sqlite_.database());
  const std::size_t start = static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [](const Event& e) { return e.kind == K::Present || e.kind == K::PresentFolder; }));
  EXPECT_EQ(verdict.cuts, events.size() - start + 1);       // the start is one point
  EXPECT_GE(verdict.commits, 1 + (files + 127) / 128 + 1);  // the start, pass one's groups, the refresh's
  const auto last_commit =
      std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.kind == K::Commit; });
  ASSERT_NE(last_commit, events.rend());
  EXPECT_EQ(sqlite_.rows_of(last_commit->bytes).size(), files);
  expect_no_fault(verdict);
}

// --- A clean close, cut after every step -----------------------------------------
// A store that closes cleanly says so in its folder's lock file, and the next
// open then trusts the content folder: it removes no content file that lacks
// its row. So no cut may keep such a record beside the file of a row that a
// commit removed. A whole session (its open after a clean close, an unpin
// that removes files, its own clean close) is recorded over the cache
// folder, lock file and database included, and cut after every step:
// wherever a record of a clean end may survive the cut, the files of the
// removed rows must be gone for good.
TEST_P(PowerCutEitherWay, ACleanEndIsRecordedOnlyOnceTheRemovedFilesAreGone) {
  const fs::path dir = root_ / "session";
  const std::vector<std::string> stored = {"Jobs/a.dxf", "Jobs/Kitchen/b.dxf", "Old/c.dxf", "Old/d.dxf"};
  Versions versions;
  {
    auto first = cache::CacheStore::open(dir);
    ASSERT_TRUE(first.has_value()) << first.error().chain();
    const fs::path download = root_ / "tmp" / "download";
    for (const std::string& path : stored) {
      write_file(download, path);
      ASSERT_TRUE((*first)->records().mark_cached(path, download, "e1").has_value());
      versions["files/" + content_file(path)] = {{"e1", path}};
    }
    for (const char* pin : {"Jobs", "Old"}) ASSERT_TRUE((*first)->pins().pin(pin).has_value());
  }
  const std::string first_end = read_file(dir / cache::kOwnerLockName);
  ASSERT_TRUE(cache::read_clean_end_record(first_end).has_value());

  FsRecording recording(dir, dir / "drive.db");
  {
    auto second = cache::CacheStore::open(dir);
    ASSERT_TRUE(second.has_value()) << second.error().chain();
    (*second)->records().set_group_durability(GetParam());
    ASSERT_TRUE((*second)->unpin("Old").has_value());
  }
  const std::vector<Event> events = recording.finish();
  EXPECT_EQ(count(events, K::Unsupported), 0u);
  const std::string second_end = read_file(dir / cache::kOwnerLockName);
  ASSERT_TRUE(cache::read_clean_end_record(second_end).has_value());
  EXPECT_FALSE(fs::exists(dir / "files" / content_file("Old/c.dxf")));

  const std::vector<power_cut::Digest> clean_ends = {power_cut::digest_of(first_end), power_cut::digest_of(second_end)};
  const std::string lock_file(cache::kOwnerLockName);
  const auto clean_end_may_stay = [&](const power_cut::Disk& disk) {
    for (const power_cut::Possible& p : disk.possible(lock_file)) {
      if (p.kind == power_cut::Possible::Kind::Torn) return true;
      if (p.kind == power_cut::Possible::Kind::Bytes &&
          std::find(clean_ends.begin(), clean_ends.end(), p.bytes) != clean_ends.end()) {
        return true;
      }
    }
    return false;
  };
  // The rows name their content files as the steps over the cache folder do.
  const power_cut::Database database{
      .file = "drive.db", .journal = "drive.db-journal", .read = [this](const std::string& d, const std::string* j) {
        std::optional<std::vector<Row>> rows = sqlite_.read(d, j);
        if (rows) {
          for (Row& row : *rows) row.file = "files/" + row.file;
        }
        return rows;
      }};
  // A row whose file went first is a fetch, not a fault here.
  const power_cut::Verdict verdict =
      power_cut::cut_after_every_step(events, versions, database,
                                      {.row_naming_missing_file = false,
                                       .removed_row_file_there = true,
                                       .next_open_keeps_unrecorded_files = clean_end_may_stay});
  EXPECT_GE(verdict.commits, 2u);  // the start, the unpin's one transaction
  expect_no_fault(verdict);
}

INSTANTIATE_TEST_SUITE_P(Ways, PowerCutEitherWay,
                         ::testing::Values(fs_util::GroupDurability::SyncFileSystem,
                                           fs_util::GroupDurability::SyncEach),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_F(PowerCut, OneStoredFileInANewContentFolderKeepsItsRow) {
  const fs::path source = root_ / "tmp" / "download";
  write_file(source, "drawing");
  FsRecording recording(cache_dir(), database());
  ASSERT_TRUE(cache_->records().mark_cached("Jobs/a.dxf", source, "e1").has_value());
  const std::vector<Event> events = recording.finish();
  const Versions versions = {{content_file("Jobs/a.dxf"), {{"e1", "drawing"}}}};
  expect_recording_matches_the_folder(events, versions);
  EXPECT_EQ(count(events, K::MakeFolder), 1u);

  const power_cut::Verdict verdict = power_cut::cut_after_every_step(events, versions, sqlite_.database());
  EXPECT_EQ(verdict.commits, 2u);
  expect_no_fault(verdict);
}

// The model reads the database as its own flushes left it: a store whose
// connection skips them (synchronous = OFF), or a recording that leaves out
// the database's or its journal's, fails the smallest recording there is.
// The store's own setting of the pragma, which comes later, is ignored.
int synchronous_off(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
  const int rc = sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  sqlite3_set_authorizer(
      db,
      [](void*, int action, const char* name, const char*, const char*, const char*) {
        return action == SQLITE_PRAGMA && std::string_view(name) == "synchronous" ? SQLITE_IGNORE : SQLITE_OK;
      },
      nullptr);
  return rc;
}

TEST_F(PowerCut, ADatabaseWhoseOwnFlushesAreMissingIsCaught) {
  struct Case {
    const char* name;
    bool synchronous_off;
    std::string left_out;  // the file whose flushes the model is not shown
  };
  const std::vector<Case> cases = {
      {"synchronous = OFF", true, ""},
      {"the database's flushes left out", false, "drive.db"},
      {"the journal's flushes left out", false, "drive.db-journal"},
  };
  const fs::path source = root_ / "tmp" / "download";
  write_file(source, "drawing");
  const Versions versions = {{content_file("Jobs/a.dxf"), {{"e1", "drawing"}}}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / fmt::format("flushes-{}", n);
    const auto off = reinterpret_cast<void (*)()>(synchronous_off);
    if (c.synchronous_off) sqlite3_auto_extension(off);
    auto store = cache::CacheStore::open(dir);
    sqlite3_cancel_auto_extension(off);
    ASSERT_TRUE(store.has_value()) << store.error().chain();

    FsRecording recording(dir, dir / "drive.db");
    ASSERT_TRUE((*store)->records().mark_cached("Jobs/a.dxf", source, "e1").has_value());
    std::vector<Event> events = recording.finish();
    std::set<std::uint64_t> nodes, syncs;
    for (const Event& e : events) {
      if ((e.kind == K::Present || e.kind == K::Create) && e.path == c.left_out) nodes.insert(e.node);
      if (e.kind == K::SyncFile && nodes.contains(e.node)) syncs.insert(e.sync);
    }
    std::erase_if(events, [&](const Event& e) {
      return (e.kind == K::SyncFile || e.kind == K::SyncDone) && syncs.contains(e.sync);
    });
    EXPECT_EQ(syncs.empty(), c.left_out.empty());

    const power_cut::Verdict verdict = power_cut::cut_after_every_step(events, versions, sqlite_.database());
    EXPECT_GT(verdict.faults, 0u);
    ASSERT_FALSE(verdict.first_faults.empty());
    EXPECT_THAT(verdict.first_faults.front(), ::testing::HasSubstr("drive.db may be torn"));
  }
}

// --- Removals, cut after every step ----------------------------------------------
// Unpin, eviction and subtree removal forget rows and remove content files.
// A row left without its file costs a fetch. A content file left without
// its row is served by its name alone (ContentFolder::locate_content()) as
// the path's content, for a path that no pin keeps current any more or that
// is gone from the drive. The removals commit the rows' removal first (a
// failed transaction then removes nothing), then unlink the files and sync
// no folder, so a cut after the commit may leave every one of those files.
// So the model checks every other fault at every cut, and the store's next
// open must remove whatever files of removed rows the worst cut left, before
// anything reads them.
TEST_F(PowerCut, RemovalsLeaveNoFileOfARemovedRowAfterTheNextOpen) {
  const std::vector<std::string> stored = {"Jobs/a.dxf", "Jobs/Kitchen/b.dxf", "Jobs/Bath/c.dxf", "Old/d.dxf"};
  const std::vector<std::string_view> bath_and_old = {"Jobs/Bath", "Old"};
  struct Case {
    const char* name;
    std::vector<std::string> pins;
    std::function<Result<void>(cache::CacheStore&)> remove;
    std::set<std::string> left;  // the stored paths that keep their rows
  };
  const std::vector<Case> cases = {
      {"unpin", {"Jobs", "Jobs/Kitchen"}, [](auto& s) { return s.unpin("Jobs"); }, {"Jobs/Kitchen/b.dxf", "Old/d.dxf"}},
      {"eviction of an unpinned folder",
       {"Jobs"},
       [](auto& s) { return s.evict_uncovered("Old"); },
       {"Jobs/a.dxf", "Jobs/Kitchen/b.dxf", "Jobs/Bath/c.dxf"}},
      {"subtree removal",
       {"Jobs"},
       [](auto& s) { return s.delete_subtree("Jobs/Kitchen"); },
       {"Jobs/a.dxf", "Jobs/Bath/c.dxf", "Old/d.dxf"}},
      {"two subtrees in one transaction",
       {"Jobs"},
       [&](auto& s) { return s.delete_subtrees(bath_and_old); },
       {"Jobs/a.dxf", "Jobs/Kitchen/b.dxf"}},
  };
  const fs::path download = root_ / "tmp" / "download";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / fmt::format("removal-{}", n);
    auto store = cache::CacheStore::open(dir);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    Versions versions;
    std::string names;  // for the failure message
    for (const std::string& path : stored) {
      write_file(download, path);
      ASSERT_TRUE((*store)->records().mark_cached(path, download, "e1").has_value());
      versions[content_file(path)] = {{"e1", path}};
      names += fmt::format("\n  {} is the content file of {}", content_file(path), path);
    }
    for (const std::string& pin : c.pins) ASSERT_TRUE((*store)->pins().pin(pin).has_value());

    // The worst a cut after the commit leaves: every file still there, and
    // the lock file as the open left it (no record of a clean end).
    const fs::path kept_files = root_ / fmt::format("removal-{}-files", n);
    fs::copy(dir / "files", kept_files, fs::copy_options::recursive);
    const std::string lock_at_cut = read_file(dir / cache::kOwnerLockName);

    FsRecording recording(dir, dir / "drive.db");
    ASSERT_TRUE(c.remove(**store).has_value());
    const std::vector<Event> events = recording.finish();
    EXPECT_EQ(count(events, K::Unsupported), 0u);
    std::set<std::string> left;
    for (const Row& row : sqlite_.rows_of(read_file(dir / "drive.db"))) left.insert(row.file);
    std::set<std::string> expected;
    for (const std::string& path : c.left) expected.insert(content_file(path));
    EXPECT_EQ(left, expected);

    // A row whose file went first is a fetch, not a fault here.
    const power_cut::Verdict verdict = power_cut::cut_after_every_step(
        events, versions, sqlite_.database(), {.row_naming_missing_file = false, .removed_row_file_there = false});
    EXPECT_EQ(verdict.commits, 2u);  // the start, the removal's one transaction
    EXPECT_EQ(verdict.faults, 0u) << ::testing::PrintToString(verdict.first_faults) << names;

    // The cut that kept every file, then the next start.
    store->reset();
    fs::remove_all(dir / "files");
    fs::rename(kept_files, dir / "files");
    write_file(dir / cache::kOwnerLockName, lock_at_cut);
    store = cache::CacheStore::open(dir);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    for (const std::string& path : stored) {
      const bool kept = c.left.contains(path);
      EXPECT_EQ(fs::exists(dir / content_file(path)), kept) << path;
      EXPECT_EQ((*store)->folder().has_content(path), kept) << path;
    }
  }
}

// --- A move into a pinned folder, cut after every step ----------------------------
// The moved file's stored content takes the destination's name as a second
// name of the same file (linked beside it, renamed over it, its folder
// synced) before one commit moves the rows; the source's name is removed
// after that commit. No cut may leave a row naming a missing, torn or older
// file; the source's file that a cut after the commit keeps is removed by
// the next open, as after any removal.
TEST_F(PowerCut, AMoveIntoAPinnedFolderCarriesItsStoredContentSafelyAtEveryCut) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::optional<std::string> replaced;  // the destination's stored bytes before
  };
  const std::vector<Case> cases = {
      {"onto a stored file", "Pin/.sed1", "Pin/doc.txt", "doc version 1"},
      {"onto a new name", "Pin/a.dxf", "Pin/Sub/b.dxf", std::nullopt},
  };
  ASSERT_TRUE(cache_->pins().pin("Pin").has_value());
  const fs::path source = root_ / "tmp" / "source";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string moved = "moved bytes of " + c.from;
    write_file(source, moved);
    ASSERT_TRUE(cache_->records().mark_cached(c.from, source, "e-moved").has_value());
    Versions versions = {{content_file(c.from), {{"e-moved", moved}}}};
    if (c.replaced) {
      write_file(source, *c.replaced);
      ASSERT_TRUE(cache_->records().mark_cached(c.to, source, "e-old").has_value());
      versions[content_file(c.to)].emplace_back("e-old", *c.replaced);
    }
    versions[content_file(c.to)].emplace_back("e-moved", moved);
    const std::string name = c.to.substr(c.to.rfind('/') + 1);
    cloud_.on("PATCH", kDrive + "nodes",
              Reply{.body = FakeCloud::envelope({{"name", name},
                                                 {"path", c.to},
                                                 {"type", "file"},
                                                 {"entity_type", "project_file"},
                                                 {"entity_id", "m1"},
                                                 {"etag", "e-moved"}})});

    FsRecording recording(cache_dir(), database());
    auto done = engine_->move_path(c.from, c.to);
    const std::vector<Event> events = recording.finish();
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_EQ(count(events, K::Link), 1u);
    EXPECT_EQ(count(events, K::Unsupported), 0u);
    const std::vector<Row> rows = sqlite_.rows_of(read_file(database()));  // the only stored path
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].file, content_file(c.to));
    EXPECT_EQ(rows[0].etag, "e-moved");
    EXPECT_EQ(read_file(cache_dir() / content_file(c.to)), moved);
    EXPECT_FALSE(fs::exists(cache_dir() / content_file(c.from)));

    const power_cut::Verdict verdict =
        power_cut::cut_after_every_step(events, versions, sqlite_.database(), {.removed_row_file_there = false});
    EXPECT_EQ(verdict.commits, 2u);  // the start, the move's one transaction
    expect_no_fault(verdict);

    // The cut after the commit that kept the source's file, then the next
    // start (after an end that was not clean, as a cut's is).
    write_file(cache_dir() / content_file(c.from), moved);
    engine_.reset();
    cache_.reset();
    kill_an_owner_of(cache_dir());
    open_cache();
    EXPECT_FALSE(fs::exists(cache_dir() / content_file(c.from)));
    EXPECT_EQ(read_file(cache_dir() / content_file(c.to)), moved);
    ASSERT_TRUE(cache_->delete_subtree(c.to).has_value());  // the next case starts without stored content
  }
}

}  // namespace
}  // namespace drive_core::testing
