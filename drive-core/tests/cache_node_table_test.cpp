// The node table and the change feed's cursor on real SQLite files: the
// columns copied out of the stored texts, pages of rows and of records, and
// what a failure part way leaves.
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/node_table.hpp"
#include "cache_store_fixture.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;

// The cursor starts absent, and a second set_cursor replaces the first; the count of one row in
// sync_state shows it did not add a row beside it.
TEST_F(CacheStoreTest, CursorIsAbsentUntilSetThenTheLastOneSet) {
  EXPECT_EQ(store_->nodes().get_cursor().value(), std::nullopt);
  ASSERT_TRUE(store_->nodes().set_cursor("first").has_value());
  ASSERT_TRUE(store_->nodes().set_cursor("second").has_value());
  EXPECT_EQ(store_->nodes().get_cursor().value(), "second");
  EXPECT_EQ(query("SELECT count(*) FROM sync_state")[0][0], "1");
}

// One stored text and the columns the upsert is expected to copy out of it; name and node_type
// read as empty text when not copied, while size and etag read as null.
struct ColumnCase {
  std::string json;
  std::string name;
  std::string node_type;
  std::optional<std::string> size;  // as SQLite prints the stored integer
  std::optional<std::string> etag;
};

TEST_F(CacheStoreTest, UpsertCopiesColumnsByTheirJsonTypesAndKeepsTheTextByteForByte) {
  // Size is copied only from a JSON integer that fits a signed 64-bit value: 1.0 and 1e2 count as
  // non-integers, and 9223372036854775808 is one past the largest. Strings, numbers or null in the
  // wrong field, and a root that is an array, copy nothing.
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
      {"  {\"name\" : \"caf\\u00e9\",\n \"type\":\"folder\"}  \n", "caf\xc3\xa9", "folder", std::nullopt, std::nullopt},
  };
  // Every case writes the same path "p", so each upsert replaces the previous case's row and the
  // table holds one row.
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(store_->nodes().upsert_node("p", c.json).has_value());
    // typeof(size) tells an integer apart from text such as "12" or a real such as 1.5 that prints
    // alike.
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
  ASSERT_TRUE(store_->nodes()
                  .upsert_node("p", R"({"entity_type":"project_file","entity_id":"9",
      "mime_type":"application/pdf","updated_at":"2024-01-02T03:04:05Z"})")
                  .has_value());
  EXPECT_EQ(query("SELECT entity_type, entity_id, mime_type, updated_at FROM nodes")[0],
            (Row{"project_file", "9", "application/pdf", "2024-01-02T03:04:05Z"}));
  // The second upsert on the same path must clear these columns to NULL for non-string values
  // rather than keep the first row's strings.
  ASSERT_TRUE(store_->nodes()
                  .upsert_node("p", R"({"entity_type":1,"entity_id":9,"mime_type":[],"updated_at":{}})")
                  .has_value());
  EXPECT_EQ(query("SELECT entity_type, entity_id, mime_type, updated_at FROM nodes")[0],
            (Row{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CacheStoreTest, UpsertReplacesTheRowAndRefusesTextThatDoesNotParse) {
  put_node("a", "folder");
  put_node("a", "file");
  EXPECT_EQ(query("SELECT node_type, json FROM nodes"), (std::vector<Row>{{"file", node_json("a", "file")}}));

  // Four texts that do not parse: an unclosed object, trailing text after the object, an empty
  // text, and a string holding the invalid UTF-8 byte 0xff.
  for (const char* bad : {"{", "{} x", "", "{\"name\":\"\xff\"}"}) {
    auto failed = store_->nodes().upsert_node("a", bad);
    ASSERT_FALSE(failed.has_value()) << bad;
    EXPECT_EQ(failed.error().kind(), ErrorKind::Json);
  }
  // Every refused upsert left the earlier row as it was.
  EXPECT_EQ(query("SELECT json FROM nodes"), (std::vector<Row>{{node_json("a", "file")}}));
}

// Makes SQLite refuse one path, so a write fails part way through a batch.
constexpr const char* kRefuseBoom =
    "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = 'boom' "
    "BEGIN SELECT RAISE(ABORT, 'refused'); END";

// The trigger's RAISE message comes back as the whole error chain, with no wrapping text added.
TEST_F(CacheStoreTest, SqlFailuresComeBackUnchanged) {
  sql(kRefuseBoom);
  auto failed = store_->nodes().upsert_node("boom", node_json("boom", "file"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(failed.error().chain(), "refused");
}

// The failing item is third of four, so the expected outcome is one and two committed and four
// never written.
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
    auto written = store_->nodes().upsert_nodes(batch);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), c.kind);
    // Read and written through another connection: committed, and unlocked
    // (that connection has no busy time-out, so a held lock fails at once).
    EXPECT_EQ(node_paths(), (std::set<std::string>{"one", "two"}));
    // A write from the other connection succeeds only if the store released its lock after the
    // failure.
    sql("INSERT INTO sync_state (key, value) VALUES ('probe', 'x')");
    sql("DELETE FROM sync_state");
  }

  // A batch that names one path twice keeps the last text given for it.
  ASSERT_TRUE(
      store_->nodes().upsert_nodes({{"x", node_json("x", "folder")}, {"x", node_json("x", "file")}}).has_value());
  EXPECT_EQ(stored_node(*store_, "x"), nlohmann::json::parse(node_json("x", "file")));
  // An empty batch is expected to succeed.
  EXPECT_TRUE(store_->nodes().upsert_nodes({}).has_value());
}

// Records written whole-page store exactly the rows their JSON text would.
TEST_F(CacheStoreTest, RecordPagesStoreWhatTheirTextWould) {
  // Quotes in the name and path, a negative size and every optional field set test that the record
  // path writes the same columns as its JSON text.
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

  // Both records are written in one call; a snapshot of every column is taken, the rows are
  // removed and written again through their JSON text, then both snapshots are compared.
  ASSERT_TRUE(store_->nodes().upsert_node_records({full, bare}).has_value());
  const auto by_records = query("SELECT * FROM nodes ORDER BY path");
  ASSERT_TRUE(store_->delete_subtree("Jobs/Plan \"A\".pdf").has_value());
  ASSERT_TRUE(store_->delete_subtree("Jobs/Sub").has_value());
  for (const api::DriveNode& n : {full, bare})
    ASSERT_TRUE(store_->nodes().upsert_node(n.path, *n.to_json()).has_value());
  EXPECT_EQ(query("SELECT * FROM nodes ORDER BY path"), by_records);
  EXPECT_EQ(by_records.size(), 2u);
}

// The file change counter of the database header (offset 24, big-endian):
// every transaction that changes the file adds one.
std::uint32_t change_counter(const fs::path& db) {
  // A short or missing file leaves the unread bytes at zero, so the counter then reads as zero.
  std::ifstream in(db, std::ios::binary);
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // Bytes 24 to 27 read most significant first: bytes 0, 0, 1, 2 give 258.
  return (std::uint32_t{bytes[24]} << 24) | (std::uint32_t{bytes[25]} << 16) | (std::uint32_t{bytes[26]} << 8) |
         std::uint32_t{bytes[27]};
}

// Rewriting a row with the text or record it already holds must not start a transaction that
// changes the file, so the header's change counter stays put.
TEST_F(CacheStoreTest, WritingARowAsItIsChangesNothingOnDisk) {
  const fs::path db = cache_dir_ / "drive.db";
  const std::string text = R"({"name":"a.pdf","path":"Jobs/a.pdf","type":"file","etag":"e1","size":4})";
  ASSERT_TRUE(store_->nodes().upsert_node("Jobs/a.pdf", text).has_value());
  api::DriveNode record{.name = "b.pdf", .path = "Jobs/b.pdf", .type = "file"};
  ASSERT_TRUE(store_->nodes().upsert_node_records({record}).has_value());
  const std::uint32_t before = change_counter(db);

  // The same unchanged row, written by each of the three write paths in turn.
  ASSERT_TRUE(store_->nodes().upsert_node("Jobs/a.pdf", text).has_value());
  ASSERT_TRUE(store_->nodes().upsert_nodes({{"Jobs/a.pdf", text}}).has_value());
  ASSERT_TRUE(store_->nodes().upsert_node_records({record}).has_value());
  EXPECT_EQ(change_counter(db), before);

  // Any difference, even one a JSON reader would not see, is written.
  const std::string spaced = R"({"name":"a.pdf", "path":"Jobs/a.pdf","type":"file","etag":"e1","size":4})";
  // The added space after the first comma makes the text differ byte for byte, so it must be
  // written and the counter must move.
  ASSERT_TRUE(store_->nodes().upsert_node("Jobs/a.pdf", spaced).has_value());
  EXPECT_NE(change_counter(db), before);
  EXPECT_EQ(query("SELECT json FROM nodes WHERE path = 'Jobs/a.pdf'"), std::vector<Row>{{spaced}});
  // A changed etag on the record path is likewise written.
  record.etag = "e2";
  ASSERT_TRUE(store_->nodes().upsert_node_records({record}).has_value());
  EXPECT_EQ(query("SELECT etag FROM nodes WHERE path = 'Jobs/b.pdf'"), std::vector<Row>{{"e2"}});
}

}  // namespace
}  // namespace drive_core::cache
