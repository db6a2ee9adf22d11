// The offline cache store as a whole on real SQLite files: opening (its
// folders, their modes, failures, an unreadable database kept aside) and
// the deletion of a subtree across the tree and the stored contents.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/connection.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/database.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache_store_fixture.hpp"
#include "killed_owner.hpp"
#include "log.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The cache is the user's alone: its folders 0700 and its database 0600
// (SQLite's own default is 0644), also where an earlier version left them
// open to others.
TEST(CacheStorePermissions, FoldersAndDatabaseArePrivate) {
  const fs::path root = fs::temp_directory_path() / ("cache-store-perms-" + uuid_v4_simple());
  const fs::path cache = root / "c1";
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  for (bool existed : {false, true}) {
    if (existed) {
      const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
      fs::permissions(cache, open);
      fs::permissions(cache / "files", open);
      fs::permissions(cache / "drive.db",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    auto store = CacheStore::open(cache);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    for (const fs::path& folder : {cache, cache / "files"}) {
      EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder << " existed: " << existed;
    }
    EXPECT_EQ(mode(cache / "drive.db"), fs::perms::owner_read | fs::perms::owner_write) << existed;
  }
  fs::remove_all(root);
}

TEST_F(CacheStoreTest, OpeningCreatesTheFoldersAndReopeningKeepsEverything) {
  EXPECT_TRUE(fs::is_directory(cache_dir_ / "files"));
  EXPECT_EQ(store_->folder().content_dir(), cache_dir_ / "files");

  put_node("Jobs", "folder");
  ASSERT_TRUE(store_->pins().pin("Jobs").has_value());
  ASSERT_TRUE(store_->nodes().set_cursor("c-1").has_value());
  cache("Jobs/plan.pdf", "pdf", "etag-1");

  store_.reset();
  auto again = CacheStore::open(cache_dir_);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  store_ = *again;

  EXPECT_EQ(stored_node(*store_, "Jobs"), nlohmann::json::parse(node_json("Jobs", "folder")));
  EXPECT_THAT(store_->pins().list_pins().value(), ElementsAre("Jobs"));
  EXPECT_EQ(store_->nodes().get_cursor().value(), "c-1");
  EXPECT_EQ(store_->records().cached_etag("Jobs/plan.pdf").value(), "etag-1");
  EXPECT_TRUE(store_->folder().has_content("Jobs/plan.pdf"));
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(), 5u);
}

// A content file is served by its name alone, so opening after an end that
// was not clean removes every file under a hashed name that no row records
// (a removal cut short between its commit and its unlinks leaves them), and
// nothing else: recorded files, legacy flat names, and names that are no
// content file's.
TEST_F(CacheStoreTest, OpeningAfterACrashRemovesTheContentFilesThatNoRowRecords) {
  cache("Jobs/plan.pdf", "pdf", "etag-1");
  const fs::path recorded = store_->folder().content_path("Jobs/plan.pdf");
  const fs::path unrecorded = store_->folder().content_path("Jobs/gone.pdf");
  const fs::path other_folder = store_->folder().content_path("Old/removed.dxf");
  const fs::path flat = cache_dir_ / "files" / "Jobs__legacy.pdf";
  const fs::path not_a_hash = recorded.parent_path() / "notes.txt";
  fs::create_directories(unrecorded.parent_path());
  fs::create_directories(other_folder.parent_path());
  for (const fs::path& file : {unrecorded, other_folder, flat, not_a_hash}) write_file(file, "old bytes");
  ASSERT_TRUE(store_->folder().has_content("Jobs/gone.pdf"));  // served by its name alone

  store_.reset();
  testing::kill_an_owner_of(cache_dir_);
  LogCapture log;
  auto again = CacheStore::open(cache_dir_);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  store_ = *again;

  EXPECT_TRUE(fs::exists(recorded));
  EXPECT_FALSE(fs::exists(unrecorded));
  EXPECT_FALSE(fs::exists(other_folder));
  EXPECT_TRUE(fs::exists(flat));
  EXPECT_TRUE(fs::exists(not_a_hash));
  EXPECT_FALSE(store_->folder().has_content("Jobs/gone.pdf"));
  EXPECT_THAT(log.dump(), HasSubstr("removed 2 content files left without their records"));
}

// A store that closes cleanly records it, with the bytes its content folder
// holds: the next open takes that usage without walking the folder. A
// removal cut short (rows gone, a file it could not remove, and the files
// after it) leaves no such record, so the next open removes what it left.
TEST_F(CacheStoreTest, OnlyACloseThatLeftNothingUndoneSkipsTheNextOpensCleanUp) {
  cache("Jobs/plan.pdf", "pdf bytes");
  cache("Old/a.dxf", "first");
  cache("Old/b.dxf", "second");
  const auto reopen = [this] {
    store_.reset();
    auto again = CacheStore::open(cache_dir_);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    store_ = std::move(*again);
  };
  reopen();
  EXPECT_EQ(store_->folder().content_usage().value(), 20u);
  EXPECT_EQ(store_->folder().content_size().value(), 20u);

  // Old/a.dxf's content file is a folder now, which no removal unlinks.
  const fs::path blocked = store_->folder().content_path("Old/a.dxf");
  fs::remove(blocked);
  fs::create_directories(blocked / "in the way");
  const fs::path left = store_->folder().content_path("Old/b.dxf");
  ASSERT_FALSE(store_->delete_subtree("Old").has_value());
  EXPECT_EQ(query("SELECT path FROM cached_files"), (std::vector<Row>{{"Jobs/plan.pdf"}}));
  ASSERT_TRUE(fs::exists(left));

  fs::remove_all(blocked);
  reopen();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(store_->folder().has_content("Old/b.dxf"));
  EXPECT_TRUE(store_->folder().has_content("Jobs/plan.pdf"));
  EXPECT_EQ(store_->folder().content_usage().value(), 9u);
}

TEST_F(CacheStoreTest, OpenFailuresKeepTheirKindAndOnlyTheConnectionHasContext) {
  write_file(root_ / "plain-file", "x");
  auto on_file = CacheStore::open(root_ / "plain-file");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_TRUE(on_file.error().has(ErrorKind::Io));
  EXPECT_THAT(on_file.error().chain(), ::testing::Not(HasSubstr("open sqlite")));

  // A folder where the database file belongs cannot be opened as one.
  fs::create_directories(root_ / "bad" / "drive.db");
  auto on_folder = CacheStore::open(root_ / "bad");
  ASSERT_FALSE(on_folder.has_value());
  EXPECT_TRUE(on_folder.error().has(ErrorKind::Sqlite));
  EXPECT_EQ(on_folder.error().message(), "open sqlite");
}

// A database SQLite cannot read (not a database at all, or with damaged
// pages) would fail every session until someone deletes it: it is kept
// aside once and an empty cache starts, with a WARN and the name it was
// kept as. The next open uses the new database.
TEST_F(CacheStoreTest, AnUnreadableDatabaseIsKeptAsideOnceAndAnEmptyOneStarts) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& db)> damage;
    const char* sqlite_message;
  };
  const auto overwrite = [](const fs::path& db, std::size_t at, std::size_t count) {
    std::string bytes = read_file(db);
    ASSERT_GE(bytes.size(), at + count);
    bytes.replace(at, count, std::string(count, '\xFF'));
    write_file(db, bytes);
  };
  const Case cases[] = {
      {"text", [](const fs::path& db) { write_file(db, std::string(4096, 'x')); }, "file is not a database"},
      {"short", [](const fs::path& db) { write_file(db, "short"); }, "file is not a database"},
      {"schema page", [&](const fs::path& db) { overwrite(db, 100, 100); }, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root_ / c.what;
    {
      auto first = CacheStore::open(dir);
      ASSERT_TRUE(first.has_value()) << first.error().chain();
      std::shared_ptr<CacheStore> store = *first;
      ASSERT_TRUE(store->nodes().upsert_node("Jobs", node_json("Jobs", "folder")).has_value());
      ASSERT_TRUE(store->pins().pin("Jobs").has_value());
      EXPECT_EQ(store->damage().opened.set_aside_as, std::nullopt);
    }
    const fs::path db = dir / "drive.db";
    c.damage(db);
    const std::string damaged = read_file(db);

    LogCapture logs;
    auto opened = CacheStore::open(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    const std::optional<fs::path> kept = (*opened)->damage().opened.set_aside_as;
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->parent_path(), dir);
    EXPECT_THAT(kept->filename().string(), ::testing::MatchesRegex(R"(drive\.db\.unreadable-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(read_file(*kept), damaged);
    EXPECT_EQ(stored_node(**opened, "Jobs"), std::nullopt);
    EXPECT_THAT((*opened)->pins().list_pins().value(), IsEmpty());
    ASSERT_TRUE((*opened)->nodes().upsert_node("New", node_json("New", "folder")).has_value());
    std::vector<std::string> warnings;
    for (const LogEvent& e : logs.events()) {
      if (e.level == spdlog::level::warn) warnings.push_back(e.text);
    }
    EXPECT_THAT(warnings, ElementsAre(fmt::format("offline cache database {} is damaged ({}); kept it as {} with its "
                                                  "content folder and started an empty cache",
                                                  db.string(), c.sqlite_message, kept->string())));
    const std::string stamp = kept->filename().string().substr(std::string("drive.db").size());
    EXPECT_TRUE(fs::is_directory(dir / ("files" + stamp)));
    opened->reset();

    auto again = CacheStore::open(dir);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ((*again)->damage().opened.set_aside_as, std::nullopt);
    EXPECT_TRUE(stored_node(**again, "New").has_value());
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      aside += entry.path().filename().string().starts_with("drive.db.unreadable-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1u);
  }
}

// No kind of transaction leaves it open, however it ends: an exception out
// of what runs inside rolls back what it wrote, and the store's one
// connection holds no lock afterwards (another connection writes without
// waiting).
TEST_F(CacheStoreTest, AnExceptionOutOfATransactionRollsItBack) {
  const fs::path db_path = root_ / "transactions.db";
  auto opened = open_database(db_path);
  ASSERT_TRUE(opened.has_value()) << opened.error().chain();
  StoreConnection connection(*opened, {});
  const auto insert = [&connection](std::string_view key) {
    auto stmt = connection.prepare("INSERT INTO sync_state (key, value) VALUES (?1, 'v')");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind_text(1, key).has_value());
    ASSERT_TRUE(stmt->run().has_value());
  };
  struct Case {
    const char* kind;
    std::function<void(std::string_view key)> run;
  };
  const Case cases[] = {
      {"all or nothing",
       [&](std::string_view key) {
         (void)connection.all_or_nothing([&]() -> Result<void> {
           insert(key);
           throw std::runtime_error("a write that throws");
         });
       }},
      {"keeping what is written",
       [&](std::string_view key) {
         (void)connection.keeping_what_is_written([&]() -> Result<void> {
           insert(key);
           throw std::runtime_error("a write that throws");
         });
       }},
      {"one state",
       [&](std::string_view) {
         (void)connection.one_state([&]() -> Result<int> {
           auto stmt = connection.prepare("SELECT count(*) FROM sync_state");
           EXPECT_TRUE(stmt.has_value() && stmt->step().has_value());
           throw std::runtime_error("a read that throws");
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    {
      const auto lock = connection.lock();
      EXPECT_THROW(c.run(c.kind), std::runtime_error);
      EXPECT_NE(sqlite3_get_autocommit(connection.db()), 0) << "a transaction is still open";
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(other,
                           "INSERT INTO sync_state (key, value) VALUES ('other', 'v'); "
                           "DELETE FROM sync_state WHERE key = 'other'",
                           nullptr, nullptr, &message),
              SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM sync_state", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0) << "the write before the exception was kept";
    sqlite3_finalize(count);
    sqlite3_close(other);
  }
}

TEST_F(CacheStoreTest, DeletingASubtreeIgnoresAsciiCaseOnlyBelowThePath) {
  for (const char* path : {"a", "a/x", "A", "A/x", "ab", "ab/y"}) put_node(path, "file");
  cache("a/x", "lower");
  cache("A/x", "upper");
  cache("ab/y", "kept");
  fs::path lower = store_->folder().content_path("a/x");
  fs::path upper = store_->folder().content_path("A/x");

  ASSERT_TRUE(store_->delete_subtree("a").has_value());

  EXPECT_EQ(node_paths(), (std::set<std::string>{"A", "ab", "ab/y"}));
  EXPECT_EQ(query("SELECT path FROM cached_files"), (std::vector<Row>{{"ab/y"}}));
  EXPECT_FALSE(fs::exists(lower));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_TRUE(store_->folder().has_content("ab/y"));
}

// Several subtrees go in one transaction: a refusal part way removes none
// of them, rows or content files, and leaves no transaction open; without
// it, one commit removes all.
TEST_F(CacheStoreTest, SeveralSubtreesGoTogetherInOneCommitOrNotAtAll) {
  const std::vector<std::string> trees = {"p", "q", "r"};
  for (const std::string& tree : trees) {
    put_node(tree, "folder");
    put_node(tree + "/f.pdf", "file");
    cache(tree + "/f.pdf", tree);
  }
  sql("CREATE TRIGGER refuse BEFORE DELETE ON nodes WHEN OLD.path = 'r/f.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::vector<std::string_view> paths(trees.begin(), trees.end());

  auto refused = store_->delete_subtrees(paths);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), "refused");
  EXPECT_EQ(node_paths(), (std::set<std::string>{"p", "p/f.pdf", "q", "q/f.pdf", "r", "r/f.pdf"}));
  EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "3");
  for (const std::string& tree : trees) EXPECT_TRUE(store_->folder().has_content(tree + "/f.pdf")) << tree;
  // Written through another connection without a busy wait: no transaction
  // was left open.
  sql("DROP TRIGGER refuse");

  ASSERT_TRUE(store_->delete_subtrees(paths).has_value());
  EXPECT_THAT(node_paths(), IsEmpty());
  EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "0");
  for (const std::string& tree : trees) EXPECT_FALSE(store_->folder().has_content(tree + "/f.pdf")) << tree;
}

}  // namespace
}  // namespace drive_core::cache
