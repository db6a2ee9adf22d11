// The offline cache store on real SQLite files: tables and their columns,
// listing and the LIKE prefix rules, pins and eviction, stored contents and
// the legacy flat-named content files.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_size_limit.hpp"

#include "cache/listing_order.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "log.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Row = std::vector<std::optional<std::string>>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string node_json(const std::string& path, const std::string& type) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  return nlohmann::json{{"name", name}, {"path", path}, {"type", type}}.dump();
}

std::vector<std::string> paths_of(const std::vector<nlohmann::json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.value("path", "?"));
  return out;
}

class CacheStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("cache-store-test-" + uuid_v4_simple());
    cache_dir_ = root_ / "company" / "cache";
    auto opened = CacheStore::open(cache_dir_);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    store_ = *opened;
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(root_);
  }

  // A second connection on the same database, opened for one call, the way
  // another process would see the file.
  std::vector<Row> query(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((cache_dir_ / "drive.db").c_str(), &db), SQLITE_OK);
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          row.push_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        }
      }
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }
  void sql(const std::string& text) { query(text); }

  std::set<std::string> node_paths() {
    std::set<std::string> out;
    for (const auto& row : query("SELECT path FROM nodes")) out.insert(*row[0]);
    return out;
  }

  void put_node(const std::string& path, const std::string& type) {
    ASSERT_TRUE(store_->upsert_node(path, node_json(path, type)).has_value());
  }

  fs::path source(const std::string& bytes) {
    fs::path p = root_ / "downloads" / uuid_v4_simple();
    write_file(p, bytes);
    return p;
  }

  void cache(const std::string& path, const std::string& bytes, std::optional<std::string> etag = "e") {
    auto stored = store_->mark_cached(path, source(bytes), etag);
    ASSERT_TRUE(stored.has_value()) << stored.error().chain();
  }

  fs::path root_;
  fs::path cache_dir_;
  std::shared_ptr<CacheStore> store_;
};

// The cache is the user's alone: its folders 0700 and its database 0600
// (SQLite's own default is 0644), also where an earlier version left them
// open to others.
TEST(CacheStorePermissions, FoldersAndDatabaseArePrivate) {
  const fs::path root = fs::temp_directory_path() / ("cache-store-perms-" + uuid_v4_simple());
  const fs::path cache = root / "c1";
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  for (bool existed : {false, true}) {
    if (existed) {
      const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
      fs::permissions(cache, open);
      fs::permissions(cache / "files", open);
      fs::permissions(cache / "drive.db", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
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

// --- Opening and the cursor -------------------------------------------------

TEST_F(CacheStoreTest, OpeningCreatesTheFoldersAndReopeningKeepsEverything) {
  EXPECT_TRUE(fs::is_directory(cache_dir_ / "files"));
  EXPECT_EQ(store_->content_dir(), cache_dir_ / "files");

  put_node("Jobs", "folder");
  ASSERT_TRUE(store_->pin("Jobs").has_value());
  ASSERT_TRUE(store_->set_cursor("c-1").has_value());
  cache("Jobs/plan.pdf", "pdf", "etag-1");

  store_.reset();
  auto again = CacheStore::open(cache_dir_);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  store_ = *again;

  EXPECT_EQ(store_->get_node("Jobs").value(), nlohmann::json::parse(node_json("Jobs", "folder")));
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("Jobs"));
  EXPECT_EQ(store_->get_cursor().value(), "c-1");
  EXPECT_EQ(store_->cached_etag("Jobs/plan.pdf").value(), "etag-1");
  EXPECT_TRUE(store_->has_content("Jobs/plan.pdf"));
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").size(), 5u);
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
      ASSERT_TRUE(store->upsert_node("Jobs", node_json("Jobs", "folder")).has_value());
      ASSERT_TRUE(store->pin("Jobs").has_value());
      EXPECT_EQ(store->unreadable_kept_as(), std::nullopt);
    }
    const fs::path db = dir / "drive.db";
    c.damage(db);
    const std::string damaged = read_file(db);

    LogCapture logs;
    auto opened = CacheStore::open(dir);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    const std::optional<fs::path> kept = (*opened)->unreadable_kept_as();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->parent_path(), dir);
    EXPECT_THAT(kept->filename().string(), ::testing::MatchesRegex(R"(drive\.db\.unreadable-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(read_file(*kept), damaged);
    EXPECT_EQ((*opened)->get_node("Jobs").value(), std::nullopt);
    EXPECT_THAT((*opened)->list_pins().value(), IsEmpty());
    ASSERT_TRUE((*opened)->upsert_node("New", node_json("New", "folder")).has_value());
    std::vector<std::string> warnings;
    for (const LogEvent& e : logs.events()) {
      if (e.level == spdlog::level::warn) warnings.push_back(e.text);
    }
    EXPECT_THAT(warnings, ElementsAre(fmt::format("offline cache database {} could not be read ({}); kept it as {} "
                                                  "and started an empty cache",
                                                  db.string(), c.sqlite_message, kept->string())));
    opened->reset();

    auto again = CacheStore::open(dir);
    ASSERT_TRUE(again.has_value()) << again.error().chain();
    EXPECT_EQ((*again)->unreadable_kept_as(), std::nullopt);
    EXPECT_TRUE((*again)->get_node("New").value().has_value());
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      aside += entry.path().filename().string().starts_with("drive.db.unreadable-") ? 1 : 0;
    }
    EXPECT_EQ(aside, 1u);
  }
}

TEST_F(CacheStoreTest, CursorIsAbsentUntilSetThenTheLastOneSet) {
  EXPECT_EQ(store_->get_cursor().value(), std::nullopt);
  ASSERT_TRUE(store_->set_cursor("first").has_value());
  ASSERT_TRUE(store_->set_cursor("second").has_value());
  EXPECT_EQ(store_->get_cursor().value(), "second");
  EXPECT_EQ(query("SELECT count(*) FROM sync_state")[0][0], "1");
}

// --- Writing nodes ----------------------------------------------------------

struct ColumnCase {
  std::string json;
  std::string name;
  std::string node_type;
  std::optional<std::string> size;  // as SQLite prints the stored integer
  std::optional<std::string> etag;
};

TEST_F(CacheStoreTest, UpsertCopiesColumnsByTheirJsonTypesAndKeepsTheTextByteForByte) {
  const std::vector<ColumnCase> cases = {
      {R"({"path":"elsewhere","name":"n","type":"file","size":12,"etag":"e"})", "n", "file", "12", "e"},
      {R"({"size":1.5})", "", "", std::nullopt, std::nullopt},
      {R"({"size":1.0})", "", "", std::nullopt, std::nullopt},
      {R"({"size":1e2})", "", "", std::nullopt, std::nullopt},
      {R"({"size":9223372036854775807})", "", "", "9223372036854775807", std::nullopt},
      {R"({"size":9223372036854775808})", "", "", std::nullopt, std::nullopt},
      {R"({"size":-9223372036854775808})", "", "", "-9223372036854775808", std::nullopt},
      {R"({"size":"12","name":5,"type":null,"etag":7})", "", "", std::nullopt, std::nullopt},
      {R"([1, "name", {"name":"x"}])", "", "", std::nullopt, std::nullopt},
      {"  {\"name\" : \"caf\\u00e9\",\n \"type\":\"folder\"}  \n", "caf\xc3\xa9", "folder", std::nullopt,
       std::nullopt},
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(store_->upsert_node("p", c.json).has_value());
    auto rows = query("SELECT path, name, node_type, size, typeof(size), etag, json FROM nodes");
    ASSERT_EQ(rows.size(), 1u);
    const Row& row = rows[0];
    EXPECT_EQ(row[0], "p");
    EXPECT_EQ(row[1], c.name);
    EXPECT_EQ(row[2], c.node_type);
    EXPECT_EQ(row[3], c.size);
    EXPECT_EQ(row[4], c.size ? "integer" : "null");
    EXPECT_EQ(row[5], c.etag);
    EXPECT_EQ(row[6], c.json);
  }
}

TEST_F(CacheStoreTest, UpsertKeepsTheOtherTextColumnsOnlyWhenStrings) {
  ASSERT_TRUE(store_->upsert_node("p", R"({"entity_type":"project_file","entity_id":"9",
      "mime_type":"application/pdf","updated_at":"2024-01-02T03:04:05Z"})").has_value());
  EXPECT_EQ(query("SELECT entity_type, entity_id, mime_type, updated_at FROM nodes")[0],
            (Row{"project_file", "9", "application/pdf", "2024-01-02T03:04:05Z"}));
  ASSERT_TRUE(store_->upsert_node("p", R"({"entity_type":1,"entity_id":9,"mime_type":[],"updated_at":{}})")
                  .has_value());
  EXPECT_EQ(query("SELECT entity_type, entity_id, mime_type, updated_at FROM nodes")[0],
            (Row{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CacheStoreTest, UpsertReplacesTheRowAndRefusesTextThatDoesNotParse) {
  put_node("a", "folder");
  put_node("a", "file");
  EXPECT_EQ(query("SELECT node_type, json FROM nodes"), (std::vector<Row>{{"file", node_json("a", "file")}}));

  for (const char* bad : {"{", "{} x", "", "{\"name\":\"\xff\"}"}) {
    auto failed = store_->upsert_node("a", bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Json);
  }
  EXPECT_EQ(query("SELECT json FROM nodes"), (std::vector<Row>{{node_json("a", "file")}}));
}

// Makes SQLite refuse one path, so a write fails part way through a batch.
constexpr const char* kRefuseBoom =
    "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = 'boom' "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END";

TEST_F(CacheStoreTest, SqlFailuresComeBackUnchanged) {
  sql(kRefuseBoom);
  auto failed = store_->upsert_node("boom", node_json("boom", "file"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(failed.error().chain(), "refused");
}

TEST_F(CacheStoreTest, UpsertNodesKeepsTheRowsBeforeAFailureAndLeavesNoTransactionOpen) {
  struct Case {
    const char* label;
    std::string failing_json;
    std::string failing_path;
    ErrorKind kind;
  };
  sql(kRefuseBoom);
  const std::vector<Case> cases = {
      {"text that does not parse", "{", "bad", ErrorKind::Json},
      {"statement that fails", node_json("boom", "file"), "boom", ErrorKind::Sqlite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sql("DELETE FROM nodes");
    std::vector<std::pair<std::string, std::string>> batch = {
        {"one", node_json("one", "file")},
        {"two", node_json("two", "file")},
        {c.failing_path, c.failing_json},
        {"four", node_json("four", "file")},
    };
    auto written = store_->upsert_nodes(batch);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), c.kind);
    // Read and written through another connection: committed, and unlocked
    // (that connection has no busy time-out, so a held lock fails at once).
    EXPECT_EQ(node_paths(), (std::set<std::string>{"one", "two"}));
    sql("INSERT INTO sync_state (key, value) VALUES ('probe', 'x')");
    sql("DELETE FROM sync_state");
  }

  ASSERT_TRUE(
      store_->upsert_nodes({{"x", node_json("x", "folder")}, {"x", node_json("x", "file")}}).has_value());
  EXPECT_EQ(store_->get_node("x").value(), nlohmann::json::parse(node_json("x", "file")));
  EXPECT_TRUE(store_->upsert_nodes({}).has_value());
}

// --- Reading nodes and listing ----------------------------------------------

TEST_F(CacheStoreTest, ListingGivesDirectChildrenFoldersFirstThenByBytes) {
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"a", "folder"}, {"ab", "folder"}, {"ab/x", "file"}, {"a/b", "folder"}, {"a/b/c", "file"},
           {"a/alpha", "folder"}, {"a/Beta", "folder"}, {"a/zeta.txt", "file"}, {"a/Alpha.txt", "file"},
           {"A/caps.txt", "file"}, {"readme.md", "file"}}) {
    put_node(path, type);
  }
  // The root keeps values by their JSON path, not by the row's path.
  ASSERT_TRUE(store_->upsert_node("stray", node_json("deep/stray", "file")).has_value());

  EXPECT_THAT(paths_of(store_->list_children("").value()), ElementsAre("a", "ab", "readme.md"));
  for (const char* folder : {"a", "a/", "a//"}) {
    SCOPED_TRACE(folder);
    EXPECT_THAT(paths_of(store_->list_children(folder).value()),
                ElementsAre("a/Beta", "a/alpha", "a/b", "a/Alpha.txt", "a/zeta.txt"));
  }
  EXPECT_THAT(store_->list_children("missing").value(), IsEmpty());
  EXPECT_EQ(store_->get_node("missing").value(), std::nullopt);
}

// Rows whose path is no child's (written by a change feed that sent them)
// are never listed: the root itself, "." and ".." under any folder.
TEST_F(CacheStoreTest, ListingLeavesOutPathsThatAreNoChildsName) {
  for (const char* path : {"", ".", "..", "a", "a/.", "a/..", "a/b", "a/b/..", "a/x\\y"}) put_node(path, "folder");
  EXPECT_THAT(paths_of(store_->list_children("").value()), ElementsAre("a"));
  EXPECT_THAT(paths_of(store_->list_children("a").value()), ElementsAre("a/b", "a/x\\y"));
  EXPECT_THAT(store_->list_child_paths("a").value(), ElementsAre("a/b", "a/x\\y"));
  EXPECT_THAT(store_->list_children("a/b").value(), IsEmpty());
}

// A listing reads the range of paths under its folder: the bytes just
// below and above "/" ("." and "0") start no child, and what lies deeper is
// not read at all (a broken text there fails nothing).
TEST_F(CacheStoreTest, ListingReadsOnlyTheFolderRangeAndItsDirectChildren) {
  for (const char* path : {"a", "a.", "a.b", "a0", "a0/x", "a/x", "a/y", "a/x/deep", "b/x"}) put_node(path, "file");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a/x/broken', 'broken', 'file', '{')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a0/broken', 'broken', 'file', '{')");
  EXPECT_THAT(paths_of(store_->list_children("a").value()), ElementsAre("a/x", "a/y"));
  auto nodes = store_->list_child_nodes("a");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  auto listing = store_->list_child_listing("a");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[1].path, "a/y");
  EXPECT_THAT(paths_of(store_->list_children("").value()), ElementsAre("a", "a.", "a.b", "a0"));
}

// A folder's rows are read in runs of consecutive rowids: rows stored
// between them (another folder's, one whose text claims a child's path) and
// the gaps of deleted rows are not read.
TEST_F(CacheStoreTest, ListingReadsOnlyTheFolderRowsBetweenOthersAndGaps) {
  put_node("F/a", "file");
  sql(R"(INSERT INTO nodes (path, name, node_type, json) VALUES ('G/x', 'g', 'file', '{"name":"g","path":"F/g","type":"file"}'))");
  for (const char* path : {"F/b", "F/c", "F/d", "G/y", "F/e", "F/f"}) put_node(path, "file");
  sql("DELETE FROM nodes WHERE path IN ('F/c', 'F/f')");
  EXPECT_THAT(paths_of(store_->list_children("F").value()), ElementsAre("F/a", "F/b", "F/d", "F/e"));
  auto listing = store_->list_child_listing("F");
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string_view> listed;
  for (std::size_t i = 0; i < listing->size(); ++i) listed.push_back((*listing)[i].path);
  EXPECT_THAT(listed, ElementsAre("F/a", "F/b", "F/d", "F/e"));
}

// Siblings that a wrongly escaped pattern would confuse with each other.
const std::vector<std::string> kLikeSiblings = {"a_b", "axb", "a%b", "azzb", "a\\b", "ab"};

TEST_F(CacheStoreTest, LikeCharactersInAFolderPathMatchOnlyThemselves) {
  std::set<std::string> all;
  auto fill = [&] {
    for (const std::string& folder : kLikeSiblings) {
      put_node(folder, "folder");
      put_node(folder + "/child", "file");
      all.insert({folder, folder + "/child"});
    }
  };
  fill();
  for (const std::string folder : {"a_b", "a%b", "a\\b"}) {
    SCOPED_TRACE(folder);
    EXPECT_THAT(paths_of(store_->list_children(folder).value()), ElementsAre(folder + "/child"));
  }
  for (const std::string folder : {"a_b", "a%b", "a\\b"}) {
    SCOPED_TRACE(folder);
    fill();
    ASSERT_TRUE(store_->delete_subtree(folder).has_value());
    std::set<std::string> expected = all;
    expected.erase(folder);
    expected.erase(folder + "/child");
    EXPECT_EQ(node_paths(), expected);
  }
}

TEST_F(CacheStoreTest, LikePrefixPatternEscapesBackslashFirst) {
  EXPECT_EQ(like_prefix_pattern("a\\%_b"),
            std::make_pair(std::string("a\\%_b"), std::string("a\\\\\\%\\_b/%")));
  EXPECT_EQ(like_prefix_pattern(""), std::make_pair(std::string(""), std::string("/%")));
}

TEST_F(CacheStoreTest, StoredTextThatDoesNotParseFailsReadsButNonNodesAreOnlyDropped) {
  put_node("a", "folder");
  put_node("a/one", "file");
  ASSERT_TRUE(store_->upsert_node("a/odd", R"({"path":"a/odd","type":"file"})").has_value());
  put_node("a/two", "file");

  auto listed = store_->list_children("a");
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(paths_of(*listed), ElementsAre("a/odd", "a/one", "a/two"));
  auto nodes = decode_node_list(*listed);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].path, "a/one");
  EXPECT_EQ(nodes[1].path, "a/two");

  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a/bad', 'bad', 'file', '{')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a/blob', 'blob', 'file', X'7B7D')");
  auto broken = store_->list_children("a");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(store_->get_node("a/bad").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->get_node("a/blob").error().kind(), ErrorKind::Sqlite);
}

// --- Deleting a subtree -----------------------------------------------------

TEST_F(CacheStoreTest, DeletingASubtreeIgnoresAsciiCaseOnlyBelowThePath) {
  for (const char* path : {"a", "a/x", "A", "A/x", "ab", "ab/y"}) put_node(path, "file");
  cache("a/x", "lower");
  cache("A/x", "upper");
  cache("ab/y", "kept");
  fs::path lower = store_->content_path("a/x");
  fs::path upper = store_->content_path("A/x");

  ASSERT_TRUE(store_->delete_subtree("a").has_value());

  EXPECT_EQ(node_paths(), (std::set<std::string>{"A", "ab", "ab/y"}));
  EXPECT_EQ(query("SELECT path FROM cached_files"), (std::vector<Row>{{"ab/y"}}));
  EXPECT_FALSE(fs::exists(lower));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_TRUE(store_->has_content("ab/y"));
}

// --- Pins -------------------------------------------------------------------

TEST_F(CacheStoreTest, PinningAgainMovesThePinLastAndUnreadableRowsAreSkipped) {
  sql("INSERT INTO pinned_paths VALUES ('a', '2020-01-01 00:00:00'), ('b', '2020-01-02 00:00:00')");
  sql("INSERT INTO pinned_paths VALUES (X'6869', '2020-01-03 00:00:00'), (NULL, '2020-01-04 00:00:00')");
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("a", "b"));

  ASSERT_TRUE(store_->pin("a").has_value());
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("b", "a"));
  EXPECT_EQ(query("SELECT count(*) FROM pinned_paths WHERE path = 'a'")[0][0], "1");
}

TEST_F(CacheStoreTest, APinCoversItselfAndItsLiteralSubtree) {
  for (const char* pin : {"a", "a_b", "p%", "b\\s"}) ASSERT_TRUE(store_->pin(pin).has_value());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},        {"a/b/c", true},   {"A/x", true},  // the prefix half ignores ASCII case
      {"A", false},       {"ab", false},     {"b", false},     {"", false},
      {"a_b/f", true},    {"axb/f", false},  {"p%/f", true},   {"pq/f", false},
      {"b\\s/f", true},   {"bs/f", false},
  };
  for (const auto& [path, pinned] : cases) {
    EXPECT_EQ(store_->is_pinned(path).value(), pinned) << path;
  }
}

TEST_F(CacheStoreTest, UnpinningEvictsOnlyContentsNoOtherPinCovers) {
  put_node("a", "folder");
  ASSERT_TRUE(store_->pin("a").has_value());
  ASSERT_TRUE(store_->pin("a/b").has_value());
  cache("a/x.pdf", "x");
  cache("a/b/y.pdf", "y");
  fs::path x_file = store_->content_path("a/x.pdf");

  ASSERT_TRUE(store_->unpin("a").has_value());
  EXPECT_THAT(store_->list_pins().value(), ElementsAre("a/b"));
  EXPECT_EQ(store_->cached_etag("a/x.pdf").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(x_file));
  EXPECT_FALSE(fs::exists(x_file.parent_path()));
  EXPECT_EQ(store_->cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->has_content("a/b/y.pdf"));
  EXPECT_TRUE(store_->get_node("a").value().has_value());  // the tree is untouched

  ASSERT_TRUE(store_->pin("a").has_value());
  ASSERT_TRUE(store_->unpin("a/b").has_value());
  EXPECT_EQ(store_->cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->has_content("a/b/y.pdf"));
}

// --- Stored contents --------------------------------------------------------

TEST_F(CacheStoreTest, MarkCachedCopiesUnderTheHashedNameAndKeepsTheSource) {
  fs::path from = source("contents");
  auto stored = store_->mark_cached("Jobs/Kitchen/plan.pdf", from, std::string("etag-1"));
  ASSERT_TRUE(stored.has_value()) << stored.error().chain();

  std::string hash = sha256_hex("Jobs/Kitchen/plan.pdf");
  EXPECT_EQ(*stored, cache_dir_ / "files" / hash.substr(0, 2) / hash);
  EXPECT_EQ(store_->content_path("Jobs/Kitchen/plan.pdf"), *stored);
  EXPECT_EQ(read_file(*stored), "contents");
  EXPECT_EQ(read_file(from), "contents");
  EXPECT_TRUE(store_->has_content("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(store_->cached_etag("Jobs/Kitchen/plan.pdf").value(), "etag-1");

  ASSERT_TRUE(store_->mark_cached("Jobs/Kitchen/plan.pdf", source("v2"), std::nullopt).has_value());
  EXPECT_EQ(read_file(*stored), "v2");
  EXPECT_EQ(store_->cached_etag("Jobs/Kitchen/plan.pdf").value(), std::nullopt);
  EXPECT_EQ(store_->cached_etag("never/stored").value(), std::nullopt);
}

TEST_F(CacheStoreTest, AFailedCopyLeavesTheOldContentAndNoTemporaryFile) {
  cache("doc.txt", "old", "etag-old");
  fs::path target = store_->content_path("doc.txt");
  fs::path big = source(std::string(100, 'n'));

  auto failed = testing::with_file_size_limit(
      10, [&] { return store_->mark_cached("doc.txt", big, std::string("etag-new")); });

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store_->cached_etag("doc.txt").value(), "etag-old");
}

TEST_F(CacheStoreTest, AReaderNeverSeesAPartlyWrittenContentFile) {
  const std::size_t size = 256 * 1024;
  const fs::path sources[2] = {source(std::string(size, 'A')), source(std::string(size, 'B'))};
  ASSERT_TRUE(store_->mark_cached("big.bin", sources[0], std::nullopt).has_value());
  fs::path target = store_->content_path("big.bin");

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 40; ++i) {
      EXPECT_TRUE(store_->mark_cached("big.bin", sources[i % 2], std::nullopt).has_value());
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  while (!done || reads == 0) {
    std::string bytes = read_file(target);
    ++reads;
    bool whole = bytes.size() == size && bytes.find_first_not_of(bytes.front()) == std::string::npos;
    if (!whole) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(CacheStoreTest, ConcurrentRecordingsOfOnePathKeepEachFileWithItsOwnEtag) {
  // Every recording's content is its etag, so any pairing can be checked.
  // In memory where the machine has a tmpfs: the many rounds it takes to
  // catch a bad pairing would otherwise wait on fsync.
  fs::path folder = root_ / "company" / "cache";
  if (fs::is_directory("/dev/shm")) {
    folder = fs::path("/dev/shm") / ("cache-store-test-" + uuid_v4_simple());
    auto opened = CacheStore::open(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    store_ = *opened;
  }
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      if (folder.string().starts_with("/dev/shm/")) fs::remove_all(folder);
    }
  } cleanup{folder};
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<fs::path> sources;
  for (int t = 0; t < kThreads; ++t) sources.push_back(source(""));
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string etag = "etag-" + std::to_string(t) + "-" + std::to_string(r);
        write_file(sources[t], etag);
        round.arrive_and_wait();  // all record at once
        EXPECT_TRUE(store_->mark_cached("shared/doc.pdf", sources[t], etag).has_value());
        round.arrive_and_wait();  // the test checks the pair
      }
    });
  }
  int mismatched = 0;
  for (int r = 0; r < kRounds; ++r) {
    round.arrive_and_wait();
    round.arrive_and_wait();
    const std::string content = read_file(store_->content_path("shared/doc.pdf"));
    if (store_->cached_etag("shared/doc.pdf").value() != content) ++mismatched;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatched, 0) << "of " << kRounds << " rounds";
}

TEST_F(CacheStoreTest, AFlatNamedFileIsFoundAndMovedToItsHashedName) {
  fs::path flat = cache_dir_ / "files" / "Jobs__Kitchen__plan.pdf";
  write_file(flat, "legacy");

  auto found = store_->locate_content("Jobs/Kitchen/plan.pdf");
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_EQ(*found, store_->content_path("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(read_file(**found), "legacy");
  EXPECT_FALSE(fs::exists(flat));
  EXPECT_TRUE(store_->has_content("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(store_->locate_content("Jobs/Kitchen/other.pdf").value(), std::nullopt);
}

TEST_F(CacheStoreTest, AContentSnapshotAnswersAsTheLookUpsDo) {
  // Content under every kind of name the look-up knows, then a snapshot.
  const fs::path files = cache_dir_ / "files";
  write_file(store_->content_path("Jobs/hashed.pdf"), "hashed");
  write_file(files / "Jobs__flat.pdf", "legacy");
  write_file(files / "linked-target", "through a link");
  fs::create_directories(store_->content_path("Jobs/linked.pdf").parent_path());
  fs::create_symlink(files / "linked-target", store_->content_path("Jobs/linked.pdf"));
  fs::create_directories(store_->content_path("Jobs/dangling.pdf").parent_path());
  fs::create_symlink(files / "nowhere", store_->content_path("Jobs/dangling.pdf"));
  // A hashed name in a folder it does not belong to is no content file.
  const std::string stray = sha256_hex("Jobs/stray.pdf");
  write_file(files / (stray[0] == 'a' ? "bb" : "aa") / stray, "misplaced");
  // More files than a snapshot searches whole: it looks in their buckets.
  constexpr int kMany = 5000;
  for (int i = 0; i < kMany; ++i) write_file(store_->content_path(fmt::format("Many/{}.pdf", i)), "x");

  struct Case {
    std::string path;
    bool present;
  };
  const std::vector<Case> cases = {
      {"Jobs/hashed.pdf", true},  {"Jobs/flat.pdf", true},      {"Jobs/linked.pdf", true},
      {"Jobs/dangling.pdf", false}, {"Jobs/stray.pdf", false}, {"Jobs/missing.pdf", false},
      {"Many/7.pdf", true},
  };
  // Whole, cut short after a few names, and of nothing: the answers agree.
  for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{5}, std::size_t{0}}) {
    const CacheStore::ContentSnapshot snapshot = store_->content_snapshot(budget);
    for (const Case& c : cases) {
      EXPECT_EQ(store_->has_content(c.path, snapshot), c.present) << c.path << " with budget " << budget;
    }
  }
  const CacheStore::ContentSnapshot whole = store_->content_snapshot(1 << 20);
  EXPECT_TRUE(whole.holds("Jobs/hashed.pdf"));
  EXPECT_FALSE(whole.holds("Jobs/linked.pdf"));  // left to the look-up
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(whole.holds(fmt::format("Many/{}.pdf", i))) << i;
    ASSERT_FALSE(whole.holds(fmt::format("Many/{}.pdf.not", i))) << i;
  }

  // Content removed after the snapshot is still counted, as a look-up made
  // then would have; content added after it is found by the look-up.
  const CacheStore::ContentSnapshot before = store_->content_snapshot(1 << 20);
  ASSERT_TRUE(store_->remove_content("Jobs/hashed.pdf").has_value());
  write_file(store_->content_path("Jobs/new.pdf"), "new");
  EXPECT_TRUE(store_->has_content("Jobs/hashed.pdf", before));
  EXPECT_TRUE(store_->has_content("Jobs/new.pdf", before));
}

TEST_F(CacheStoreTest, PathsWhoseFlatNameIsNotOnePlainComponentNeverReachTheFlatName) {
  // Each drive path with the entry a naive flat-name look-up would reach.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"..", cache_dir_},                                       // the cache folder itself
      {".", cache_dir_ / "files"},                              // the content folder
      {"", cache_dir_ / "files"},                               // the root
      {"a\\b", cache_dir_ / "files" / "a\\b"},
      {"c:d", cache_dir_ / "files" / "c:d"},
      {std::string("n\0ul", 4), cache_dir_ / "files" / "n"},    // cut short at the NUL
  };
  for (const auto& [path, reached] : cases) {
    SCOPED_TRACE(path);
    if (!fs::exists(reached)) write_file(reached, "not content");
    EXPECT_EQ(store_->locate_content(path).value(), std::nullopt);
    EXPECT_FALSE(store_->has_content(path));
    EXPECT_TRUE(store_->remove_content(path).has_value());
    EXPECT_TRUE(fs::exists(reached));
    EXPECT_FALSE(fs::exists(store_->content_path(path)));
  }
  EXPECT_TRUE(fs::exists(cache_dir_ / "drive.db"));
}

TEST_F(CacheStoreTest, RemovingContentDeletesBothNamesAndEmptyHashFoldersButNeverTheContentFolder) {
  cache("a/b.txt", "hashed");
  write_file(cache_dir_ / "files" / "a__b.txt", "flat");
  fs::path hashed = store_->content_path("a/b.txt");

  // Another path whose content file shares the two-digit folder.
  std::string neighbour;
  for (int i = 0; neighbour.empty(); ++i) {
    std::string candidate = "n" + std::to_string(i);
    if (store_->content_path(candidate).parent_path() == hashed.parent_path()) neighbour = candidate;
  }
  cache(neighbour, "n");
  ASSERT_TRUE(store_->remove_content("a/b.txt").has_value());
  EXPECT_FALSE(fs::exists(hashed));
  EXPECT_FALSE(fs::exists(cache_dir_ / "files" / "a__b.txt"));
  EXPECT_TRUE(fs::exists(hashed.parent_path()));
  EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "2");  // rows are the caller's

  ASSERT_TRUE(store_->remove_content(neighbour).has_value());
  EXPECT_FALSE(fs::exists(hashed.parent_path()));
  write_file(cache_dir_ / "files" / "only", "x");
  ASSERT_TRUE(store_->remove_content("only").has_value());
  EXPECT_TRUE(fs::is_directory(cache_dir_ / "files"));
  EXPECT_TRUE(store_->remove_content("never/there").has_value());
}

TEST_F(CacheStoreTest, ContentSizeCountsEveryFileAndIsZeroWithoutTheFolder) {
  EXPECT_EQ(store_->content_size().value(), 0u);
  cache("one", std::string(10, 'x'));
  cache("dir/two", std::string(20, 'x'));
  write_file(cache_dir_ / "files" / "dir__flat", std::string(5, 'x'));
  write_file(cache_dir_ / "files" / "deep" / "er" / "still", std::string(7, 'x'));
  EXPECT_EQ(store_->content_size().value(), 42u);

  // A link to a file counts its target; a link to a folder is not walked
  // (here it would loop for ever); a dangling link counts nothing.
  fs::create_symlink(cache_dir_ / "files" / "dir__flat", cache_dir_ / "files" / "deep" / "to-flat");
  fs::create_directory_symlink(cache_dir_ / "files", cache_dir_ / "files" / "deep" / "loop");
  fs::create_symlink(cache_dir_ / "files" / "gone", cache_dir_ / "files" / "dangling");
  EXPECT_EQ(store_->content_size().value(), 47u);

  fs::remove_all(cache_dir_ / "files");
  EXPECT_EQ(store_->content_size().value(), 0u);
}

}  // namespace
}  // namespace drive_core::cache

namespace drive_core::cache {
namespace {

// Records written whole-page store exactly the rows their JSON text would.
TEST_F(CacheStoreTest, RecordPagesStoreWhatTheirTextWould) {
  api::DriveNode full{.name = "Plan \"A\".pdf", .path = "Jobs/Plan \"A\".pdf", .type = "file"};
  full.entity_type = "project_file";
  full.entity_id = "f1";
  full.scope = "company";
  full.mime_type = "application/pdf";
  full.size = -3;
  full.etag = "e1";
  full.updated_at = "2026-12-01T10:00:00Z";
  full.created_at = "2026-11-01T10:00:00Z";
  const api::DriveNode bare{.name = "Sub", .path = "Jobs/Sub", .type = "folder"};

  ASSERT_TRUE(store_->upsert_node_records({full, bare}).has_value());
  const auto by_records = query("SELECT * FROM nodes ORDER BY path");
  ASSERT_TRUE(store_->delete_subtree("Jobs/Plan \"A\".pdf").has_value());
  ASSERT_TRUE(store_->delete_subtree("Jobs/Sub").has_value());
  for (const api::DriveNode& n : {full, bare}) ASSERT_TRUE(store_->upsert_node(n.path, *n.to_json()).has_value());
  EXPECT_EQ(query("SELECT * FROM nodes ORDER BY path"), by_records);
  EXPECT_EQ(by_records.size(), 2u);
}

}  // namespace
}  // namespace drive_core::cache

namespace drive_core::cache {
namespace {

// The typed listing gives exactly what decoding the JSON listing gives.
TEST_F(CacheStoreTest, TypedListingMatchesTheDecodedOne) {
  const std::pair<std::string, std::string> rows[] = {
      {"Jobs/b.pdf", R"({"name":"b.pdf","path":"Jobs/b.pdf","type":"file","size":3,"etag":"e"})"},
      {"Jobs/Sub", R"({"name":"Sub","path":"Jobs/Sub","type":"folder"})"},
      // Not a node (no type): left out of both.
      {"Jobs/x", R"({"name":"x","path":"Jobs/x"})"},
      // A repeated key counts its last occurrence, as a parsed value keeps it.
      {"Jobs/dup", R"({"name":"first","name":"dup","path":"Jobs/dup","type":"file"})"},
      // The array form has no "path" member, so it is no child of anything.
      {"Jobs/arr", R"(["arr","Jobs/arr","file",null,null,null,null,7,null,null,null])"},
      // Its own "path" is elsewhere: not a child of Jobs.
      {"Jobs/moved", R"({"name":"moved","path":"Other/moved","type":"file"})"},
      {"Jobs/Sub/deep", R"({"name":"deep","path":"Jobs/Sub/deep","type":"file"})"},
      {"Jobs/frac", R"({"name":"frac","path":"Jobs/frac","type":"file","size":1.5})"},
  };
  for (const auto& [path, text] : rows) ASSERT_TRUE(store_->upsert_node(path, text).has_value());

  // Escaped strings are read through records, plain ones as views.
  for (const api::DriveNode& n :
       {api::DriveNode{.name = "q\"uote\\", .path = "Jobs/q\"uote\\", .type = "file", .etag = "\"e\""},
        api::DriveNode{.name = "caf\xC3\xA9", .path = "Jobs/caf\xC3\xA9", .type = "file", .size = -4,
                       .updated_at = "2026-01-02T03:04:05Z", .created_at = "x"}}) {
    ASSERT_TRUE(store_->upsert_node(n.path, *n.to_json()).has_value());
  }

  auto decoded = decode_node_list(*store_->list_children("Jobs"));
  auto typed = store_->list_child_nodes("Jobs");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, decoded);
  std::vector<std::string> names;
  for (const auto& n : *typed) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "b.pdf", "caf\xC3\xA9", "dup", "q\"uote\\"}));

  // The listing of views shows the same entries in the same order.
  auto listing = store_->list_child_listing("Jobs");
  ASSERT_TRUE(listing.has_value());
  std::vector<api::NodeView> views, expected_views;
  for (std::size_t i = 0; i < listing->size(); ++i) views.push_back((*listing)[i]);
  for (const auto& n : *typed) expected_views.push_back(api::view_of(n));
  EXPECT_EQ(views, expected_views);

  // One text that does not parse fails both.
  ASSERT_TRUE(store_->upsert_node("Jobs/ok", R"({"name":"ok","path":"Jobs/ok","type":"file"})").has_value());
  sql("UPDATE nodes SET json = '{' WHERE path = 'Jobs/ok'");
  EXPECT_FALSE(store_->list_children("Jobs").has_value());
  EXPECT_FALSE(store_->list_child_nodes("Jobs").has_value());
  EXPECT_FALSE(store_->list_child_listing("Jobs").has_value());
}

// Folders first, then by name, whatever the number of distinct types (the
// listing ranks a few of them and compares many).
TEST_F(CacheStoreTest, ListingsOrderByTypeDescendingThenNameForFewAndManyTypes) {
  for (int types : {3, 40}) {
    SCOPED_TRACE(types);
    const std::string folder = "F" + std::to_string(types);
    std::vector<std::pair<std::string, std::string>> expected;  // (type, name)
    for (int i = 0; i < 120; ++i) {
      api::DriveNode n{.name = fmt::format("n{:03}", (i * 37) % 120), .type = fmt::format("t{}", i % types)};
      n.path = folder + "/" + n.name;
      ASSERT_TRUE(store_->upsert_node(n.path, *n.to_json()).has_value());
      expected.emplace_back(n.type, n.name);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    auto nodes = store_->list_child_nodes(folder);
    auto listing = store_->list_child_listing(folder);
    ASSERT_TRUE(nodes.has_value());
    ASSERT_TRUE(listing.has_value());
    ASSERT_EQ(nodes->size(), expected.size());
    ASSERT_EQ(listing->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(std::pair((*nodes)[i].type, (*nodes)[i].name), expected[i]);
      EXPECT_EQ((*listing)[i], api::view_of((*nodes)[i]));
    }
  }
}

// The order sort_listing gives is that of comparing types (descending) and
// then whole names byte by byte, rows of equal keys in their order: also for
// names that share long beginnings, begin one another, hold NUL or high
// bytes, or are equal. put_in_listing_order then moves rows to those places.
TEST(ListingOrder, IsTheOrderOfComparingWholeNames) {
  using Row = std::pair<std::string, std::string>;  // type, name
  const std::string nul(1, '\0');
  std::vector<std::pair<std::string, std::vector<Row>>> cases = {
      {"beginnings",
       {{"file", "Invoice 0002.pdf"}, {"file", "Invoice 0001.pdf"}, {"folder", "Invoice"}, {"file", "Invoice 0001.pdf"},
        {"file", "Invoice"}, {"file", "Invoice 0001.pdf" + nul}, {"file", "Invoice "}, {"file", ""},
        {"file", "Invoice 0001.pd"}, {"file", "Invoice 0001.pdf"}, {"folder", ""}}},
      {"NUL bytes",
       {{"file", "ab"}, {"file", "ab" + nul}, {"file", "ab" + nul + nul}, {"file", "ab" + std::string(9, '\0') + "c"},
        {"file", "ab" + std::string(9, '\0')}, {"file", "ab" + nul + "c"}, {"file", "a"}, {"file", "ab"}}},
      {"high bytes", {{"file", "\xFF\xFF"}, {"file", "\x7F"}, {"file", "caf\xC3\xA9"}, {"file", "cafe"}, {"file", "caf"}}},
  };
  // Random names from a few bytes over long shared beginnings, with few and
  // with many (compared, not ranked) types.
  std::mt19937 random(7);
  for (int types : {3, 20}) {
    std::vector<Row> rows;
    const std::string alphabet = std::string("ab\xFF") + nul;
    for (int i = 0; i < 3000; ++i) {
      std::string name(random() % 3 == 0 ? 0 : random() % 33, 'x');
      for (std::size_t length = random() % 12; length > 0; --length) name += alphabet[random() % alphabet.size()];
      rows.emplace_back(fmt::format("t{}", random() % types), name);
    }
    cases.emplace_back(fmt::format("random, {} types", types), rows);
  }

  for (const auto& [what, rows] : cases) {
    SCOPED_TRACE(what);
    std::vector<std::uint32_t> expected(rows.size());
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (rows[a].first != rows[b].first) return rows[a].first > rows[b].first;
      return rows[a].second < rows[b].second;
    });
    LargeVector<ListingSortKey> keys;
    sort_listing(
        keys, rows.size(), [&](std::size_t i) { return std::string_view(rows[i].first); },
        [&](std::size_t i) { return std::string_view(rows[i].second); });
    std::vector<std::uint32_t> got;
    for (const ListingSortKey& key : keys) got.push_back(key.row);
    EXPECT_EQ(got, expected);

    LargeVector<std::string> moved;
    for (const Row& row : rows) moved.push_back(row.second);
    put_in_listing_order(moved, keys);
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(moved[i], rows[expected[i]].second) << i;
  }
}

}  // namespace
}  // namespace drive_core::cache

namespace drive_core::cache {
namespace {

// The record look-ups read what decoding get_node() gives, for every kind
// of stored row, waiting or not; lookup_read adds the content's etag.
TEST_F(CacheStoreTest, RecordLookupsMatchTheDecodedNodeAndCarryTheContentEtag) {
  struct Case {
    const char* path;
    std::optional<std::string> text;  // none: no node row
    bool stored;                      // a content row, with this etag:
    std::optional<std::string> etag;
  };
  const Case cases[] = {
      {"Jobs/a.pdf", R"({"name":"a.pdf","path":"Jobs/a.pdf","type":"file","size":3,"etag":"n1"})", true, "c1"},
      {"Jobs/b.pdf", R"({"name":"b.pdf","path":"Jobs/b.pdf","type":"file"})", false, std::nullopt},
      {"Jobs/c.pdf", R"({"name":"c.pdf","path":"Jobs/c.pdf","type":"file"})", true, std::nullopt},
      {"Jobs/Sub", R"({"name":"Sub","path":"Jobs/Sub","type":"folder"})", false, std::nullopt},
      {"Jobs/dup", R"({"name":"first","name":"dup","path":"Jobs/dup","type":"file"})", false, std::nullopt},
      {"Jobs/arr", R"(["arr","Jobs/arr","file",null,null,null,null,7,null,null,null])", false, std::nullopt},
      {"Jobs/gone", std::nullopt, true, "c2"},
      {"Jobs/none", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.text) ASSERT_TRUE(store_->upsert_node(c.path, *c.text).has_value());
    if (c.stored) cache(c.path, "bytes", c.etag);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<api::DriveNode> expected;
    if (c.text) expected = *api::DriveNode::from_json_value(**store_->get_node(c.path));

    EXPECT_EQ(*store_->get_node_record(c.path), expected);
    auto tried = store_->try_get_node_record(c.path);
    ASSERT_TRUE(tried.has_value());
    EXPECT_EQ(**tried, expected);
    for (auto found : {store_->lookup_read(c.path), *store_->try_lookup_read(c.path)}) {
      ASSERT_TRUE(found.has_value()) << found.error().chain();
      EXPECT_EQ(found->node, expected);
      EXPECT_EQ(found->content_etag, c.etag);
      EXPECT_EQ(found->content_etag, *store_->cached_etag(c.path));
    }
  }

  // A stored text that is not JSON or not a node fails, and so does a
  // value that is not text.
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('bad', 'bad', 'file', '{')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('odd', 'odd', 'file', '{\"path\":\"odd\"}')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('blob', 'blob', 'file', X'7B7D')");
  EXPECT_EQ(store_->get_node_record("bad").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->lookup_read("bad").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->get_node_record("odd").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->get_node_record("blob").error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ((*store_->try_lookup_read("blob")).error().kind(), ErrorKind::Sqlite);
}

// The kept statements leave no read transaction open (another connection
// can write at once afterwards); while another connection writes, the
// look-ups that must not wait answer what was committed when they have read
// it since, else none; every commit, of any connection, is seen at once.
TEST_F(CacheStoreTest, KeptStatementsHoldNoLockAndLookupsSeeEveryCommitOfAnyConnection) {
  put_node("Jobs", "folder");
  put_node("Jobs/a.pdf", "file");
  put_node("Jobs/b.pdf", "file");
  cache("Jobs/a.pdf", "bytes", "e1");
  ASSERT_TRUE(store_->get_node_record("Jobs/a.pdf")->has_value());
  ASSERT_TRUE(store_->lookup_read("Jobs/a.pdf").has_value());
  ASSERT_EQ(store_->list_child_nodes("Jobs")->size(), 2u);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((cache_dir_ / "drive.db").c_str(), &writer), SQLITE_OK);
  // No busy wait: a read transaction left open by the store fails this at once.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  // Rows read since the last commit answer without the file's lock; the
  // others would wait.
  auto remembered = store_->try_lookup_read("Jobs/a.pdf");
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ((*remembered)->content_etag, "e1");
  EXPECT_FALSE(store_->try_get_node_record("Jobs/b.pdf").has_value());
  EXPECT_FALSE(store_->try_lookup_read("Jobs/b.pdf").has_value());
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE cached_files SET etag = 'e2'", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  sqlite3_close(writer);

  auto tried = store_->try_lookup_read("Jobs/a.pdf");
  ASSERT_TRUE(tried.has_value());
  ASSERT_TRUE(tried->has_value()) << (*tried).error().chain();
  EXPECT_EQ((*tried)->content_etag, "e2");
  EXPECT_TRUE((*store_->try_get_node_record("Jobs/b.pdf"))->has_value());
  // The waiting look-ups keep their busy time-out.
  EXPECT_EQ(*store_->cached_etag("Jobs/a.pdf"), "e2");

  // The store's own writes are seen at once too, a new row as well as a
  // changed one.
  EXPECT_FALSE(store_->get_node_record("Jobs/c.pdf")->has_value());
  put_node("Jobs/c.pdf", "file");
  EXPECT_TRUE(store_->get_node_record("Jobs/c.pdf")->has_value());
  cache("Jobs/a.pdf", "bytes", "e3");
  EXPECT_EQ(store_->lookup_read("Jobs/a.pdf")->content_etag, "e3");
  EXPECT_EQ((*store_->try_lookup_read("Jobs/a.pdf"))->content_etag, "e3");
}

}  // namespace
}  // namespace drive_core::cache

namespace drive_core::cache {
namespace {

// --- Grouped recordings, the kept usage, unchanged rows ----------------------

std::vector<fs::path> temp_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

TEST_F(CacheStoreTest, AGroupOfRecordingsStoresWhatOneByOneRecordingsWould) {
  cache("Jobs/old.pdf", "old content", "e0");
  std::vector<CacheStore::StagedContent> group;
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> files = {
      {"Jobs/old.pdf", "new content", "e1"}, {"Jobs/a.dxf", "aaaa", std::nullopt}, {"Other/b.txt", "", "e2"}};
  std::vector<fs::path> sources;
  for (const auto& [path, bytes, etag] : files) {
    sources.push_back(source(bytes));
    auto staged = store_->stage_content(path, sources.back(), etag);
    ASSERT_TRUE(staged.has_value()) << staged.error().chain();
    group.push_back(std::move(*staged));
  }
  // Staged only: readers still see the old content, and no row is new.
  EXPECT_EQ(read_file(store_->content_path("Jobs/old.pdf")), "old content");
  EXPECT_FALSE(store_->present_content("Jobs/a.dxf").has_value());
  EXPECT_EQ(store_->cached_etag("Jobs/old.pdf").value(), "e0");

  auto recorded = store_->record_staged(std::move(group));
  ASSERT_EQ(recorded.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes, etag] = files[i];
    ASSERT_TRUE(recorded[i].has_value()) << recorded[i].error().chain();
    EXPECT_EQ(*recorded[i], store_->content_path(path));
    EXPECT_EQ(read_file(*recorded[i]), bytes) << path;
    EXPECT_EQ(store_->cached_etag(path).value(), etag) << path;
    EXPECT_TRUE(fs::exists(sources[i]));
  }
  EXPECT_THAT(temp_copies(cache_dir_ / "files"), IsEmpty());

  // A group let go without being recorded leaves nothing behind.
  {
    auto staged = store_->stage_content("Jobs/dropped.pdf", source("x"), "e3");
    ASSERT_TRUE(staged.has_value());
  }
  EXPECT_THAT(temp_copies(cache_dir_ / "files"), IsEmpty());
  EXPECT_FALSE(store_->cached_etag("Jobs/dropped.pdf").value().has_value());
}

TEST_F(CacheStoreTest, TheKeptUsageFollowsEveryChangeOfTheContentFolder) {
  // Files that were there before the store opened are measured once.
  write_file(cache_dir_ / "files" / "Legacy__plan.pdf", std::string(13, 'l'));
  write_file(cache_dir_ / "files" / "stray", std::string(3, 's'));
  store_.reset();
  auto opened = CacheStore::open(cache_dir_);
  ASSERT_TRUE(opened.has_value());
  store_ = *opened;
  ASSERT_TRUE(store_->pin("P").has_value());

  const auto group = [&](std::vector<std::pair<std::string, std::size_t>> files) {
    std::vector<CacheStore::StagedContent> staged;
    for (const auto& [path, size] : files) staged.push_back(*store_->stage_content(path, source(std::string(size, 'g')), "g"));
    for (const auto& recorded : store_->record_staged(std::move(staged))) ASSERT_TRUE(recorded.has_value());
  };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"opened", [] {}},
      {"stored", [&] { cache("P/a", std::string(100, 'a')); }},
      {"replaced by a larger file", [&] { cache("P/a", std::string(250, 'a')); }},
      {"replaced by a smaller file", [&] { cache("P/a", std::string(7, 'a')); }},
      {"a group, one replacing", [&] { group({{"P/a", 40}, {"P/b", 60}, {"Q/c", 80}}); }},
      {"a flat name moved", [&] { ASSERT_TRUE(store_->locate_content("Legacy/plan.pdf").value().has_value()); }},
      {"removed", [&] { ASSERT_TRUE(store_->remove_content("Legacy/plan.pdf").has_value()); }},
      {"a subtree deleted", [&] { ASSERT_TRUE(store_->delete_subtree("Q").has_value()); }},
      {"unpinned", [&] { ASSERT_TRUE(store_->unpin("P").has_value()); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_EQ(store_->content_usage().value(), store_->content_size().value()) << what;
  }
  EXPECT_EQ(store_->content_usage().value(), 3u);  // the stray file is all that is left
}

// The file change counter of the database header (offset 24, big-endian):
// every transaction that changes the file adds one.
std::uint32_t change_counter(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
         std::uint32_t{bytes[27]};
}

TEST_F(CacheStoreTest, WritingARowAsItIsChangesNothingOnDisk) {
  const fs::path db = cache_dir_ / "drive.db";
  const std::string text = R"({"name":"a.pdf","path":"Jobs/a.pdf","type":"file","etag":"e1","size":4})";
  ASSERT_TRUE(store_->upsert_node("Jobs/a.pdf", text).has_value());
  api::DriveNode record{.name = "b.pdf", .path = "Jobs/b.pdf", .type = "file"};
  ASSERT_TRUE(store_->upsert_node_records({record}).has_value());
  const std::uint32_t before = change_counter(db);

  ASSERT_TRUE(store_->upsert_node("Jobs/a.pdf", text).has_value());
  ASSERT_TRUE(store_->upsert_nodes({{"Jobs/a.pdf", text}}).has_value());
  ASSERT_TRUE(store_->upsert_node_records({record}).has_value());
  EXPECT_EQ(change_counter(db), before);

  // Any difference, even one a JSON reader would not see, is written.
  const std::string spaced = R"({"name":"a.pdf", "path":"Jobs/a.pdf","type":"file","etag":"e1","size":4})";
  ASSERT_TRUE(store_->upsert_node("Jobs/a.pdf", spaced).has_value());
  EXPECT_NE(change_counter(db), before);
  EXPECT_EQ(query("SELECT json FROM nodes WHERE path = 'Jobs/a.pdf'"), std::vector<Row>{{spaced}});
  record.etag = "e2";
  ASSERT_TRUE(store_->upsert_node_records({record}).has_value());
  EXPECT_EQ(query("SELECT etag FROM nodes WHERE path = 'Jobs/b.pdf'"), std::vector<Row>{{"e2"}});
}

TEST_F(CacheStoreTest, ChildPathsAreThePathsOfTheListedChildren) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"F/canonical.pdf", *api::DriveNode{.name = "canonical.pdf", .path = "F/canonical.pdf", .type = "file"}.to_json()},
      {"F/esc\"aped", *api::DriveNode{.name = "esc\"aped", .path = "F/esc\"aped", .type = "folder"}.to_json()},
      {"F/plain.txt", R"({"path":"F/plain.txt","type":"file"})"},
      {"F/elsewhere", R"({"path":"G/named-elsewhere","type":"file"})"},
      {"F/no-path", R"({"type":"file","name":"no-path"})"},
      {"F/number-path", R"({"path":7,"type":"file"})"},
      {"F/sub/deeper", R"({"path":"F/sub/deeper","type":"file"})"},
      {"F/array", R"(["F/array"])"},
  };
  ASSERT_TRUE(store_->upsert_nodes(rows).has_value());
  for (const std::string folder : {"F", "F/", ""}) {
    auto children = store_->list_children(folder);
    ASSERT_TRUE(children.has_value());
    std::vector<std::string> expected;
    for (const auto& child : *children) {
      if (child.is_object() && child.contains("path") && child["path"].is_string()) expected.push_back(child["path"]);
    }
    EXPECT_EQ(store_->list_child_paths(folder).value(), expected) << folder;
    // The same children with their stored texts, escaped paths read out.
    auto texts = store_->list_child_texts(folder);
    ASSERT_TRUE(texts.has_value());
    std::vector<std::string> paths;
    for (const CacheStore::StoredChild& child : texts->children) {
      paths.push_back(std::string(child.path));
      const auto stored = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.second == child.text; });
      EXPECT_NE(stored, rows.end()) << child.text;
    }
    EXPECT_EQ(paths, expected) << folder;
  }
  EXPECT_THAT(store_->list_child_paths("F").value(), ElementsAre("F/esc\"aped", "F/plain.txt", "F/canonical.pdf"));

  ASSERT_TRUE(store_->upsert_node("F/broken", R"({"path":"F/broken","type":"file"})").has_value());
  sql("UPDATE nodes SET json = '{\"path\":' WHERE path = 'F/broken'");
  EXPECT_FALSE(store_->list_children("F").has_value());
  EXPECT_FALSE(store_->list_child_paths("F").has_value());
}

TEST_F(CacheStoreTest, StoredEtagsUnderAFolderAreItsSubtreeByteForByte) {
  for (const char* path : {"a", "a/x", "a/b/y", "ab/x", "a0", "a.b", "A/x", "b/z"}) cache(path, "c", std::string("e-") + path);
  cache("a/none", "c", std::nullopt);
  auto under_a = store_->cached_etags_under("a");
  ASSERT_TRUE(under_a.has_value());
  std::set<std::string> paths;
  for (const auto& [path, etag] : *under_a) {
    paths.insert(std::string(path));
    ASSERT_EQ(under_a->find(path), &*std::find_if(under_a->begin(), under_a->end(),
                                                   [&](const auto& row) { return row.path == path; }));
    EXPECT_EQ(etag, store_->cached_etag(path).value()) << path;
    EXPECT_TRUE(CacheStore::is_under("a", path)) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a", "a/x", "a/b/y", "a/none"}));
  EXPECT_EQ(under_a->find("ab/x"), nullptr);
  for (const char* path : {"ab/x", "a0", "a.b", "A/x", "b/z"}) EXPECT_FALSE(CacheStore::is_under("a", path)) << path;
  EXPECT_EQ(store_->cached_etags_under("").value().size(), 9u);
  EXPECT_TRUE(CacheStore::is_under("", "b/z"));

  // Enough rows that their texts fill several blocks.
  sql("INSERT INTO cached_files (path, etag) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 3000) SELECT 'big/' || printf('%05d', i), printf('%040d', i) FROM n");
  auto big = store_->cached_etags_under("big");
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 3000u);
  for (int i = 1; i <= 3000; ++i) {
    const auto* row = big->find(fmt::format("big/{:05}", i));
    ASSERT_NE(row, nullptr) << i;
    ASSERT_EQ(row->etag, fmt::format("{:040}", i)) << i;
  }
}

}  // namespace
}  // namespace drive_core::cache
