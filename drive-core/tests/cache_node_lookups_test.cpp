// The per-request look-ups of the node table on real SQLite files: what
// they read, waiting or not, and that they see every commit.
#include <sqlite3.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/child_listing.hpp"
#include "cache/content_records.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache_store_fixture.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;

// The record look-ups read what decoding the stored JSON gives, for every kind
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
    if (c.text) {
      ASSERT_TRUE(store_->nodes().upsert_node(c.path, *c.text).has_value());
    }
    if (c.stored) cache(c.path, "bytes", c.etag);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<api::DriveNode> expected;
    if (c.text) expected = *api::DriveNode::from_json_value(*stored_node(*store_, c.path));

    EXPECT_EQ(*store_->lookups().get_node_record(c.path), expected);
    auto tried = store_->lookups().try_get_node_record(c.path);
    ASSERT_TRUE(tried.has_value());
    EXPECT_EQ(**tried, expected);
    for (auto found : {store_->lookups().lookup_read(c.path), *store_->lookups().try_lookup_read(c.path)}) {
      ASSERT_TRUE(found.has_value()) << found.error().chain();
      EXPECT_EQ(found->node, expected);
      EXPECT_EQ(found->content_etag, c.etag);
      EXPECT_EQ(found->content_etag, *store_->records().cached_etag(c.path));
    }
  }

  // A stored text that is not JSON or not a node fails, and so does a
  // value that is not text.
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('bad', 'bad', 'file', '{')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('odd', 'odd', 'file', '{\"path\":\"odd\"}')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('blob', 'blob', 'file', X'7B7D')");
  EXPECT_EQ(store_->lookups().get_node_record("bad").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->lookups().lookup_read("bad").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->lookups().get_node_record("odd").error().kind(), ErrorKind::Json);
  EXPECT_EQ(store_->lookups().get_node_record("blob").error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ((*store_->lookups().try_lookup_read("blob")).error().kind(), ErrorKind::Sqlite);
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
  ASSERT_TRUE(store_->lookups().get_node_record("Jobs/a.pdf")->has_value());
  ASSERT_TRUE(store_->lookups().lookup_read("Jobs/a.pdf").has_value());
  ASSERT_EQ(store_->listing().list_child_nodes("Jobs")->size(), 2u);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((cache_dir_ / "drive.db").c_str(), &writer), SQLITE_OK);
  // No busy wait: a read transaction left open by the store fails this at once.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  // Rows read since the last commit answer without the file's lock; the
  // others would wait.
  auto remembered = store_->lookups().try_lookup_read("Jobs/a.pdf");
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ((*remembered)->content_etag, "e1");
  EXPECT_FALSE(store_->lookups().try_get_node_record("Jobs/b.pdf").has_value());
  EXPECT_FALSE(store_->lookups().try_lookup_read("Jobs/b.pdf").has_value());
  ASSERT_EQ(sqlite3_exec(writer, "UPDATE cached_files SET etag = 'e2'", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(writer);
  sqlite3_close(writer);

  auto tried = store_->lookups().try_lookup_read("Jobs/a.pdf");
  ASSERT_TRUE(tried.has_value());
  ASSERT_TRUE(tried->has_value()) << (*tried).error().chain();
  EXPECT_EQ((*tried)->content_etag, "e2");
  EXPECT_TRUE((*store_->lookups().try_get_node_record("Jobs/b.pdf"))->has_value());
  // The waiting look-ups keep their busy time-out.
  EXPECT_EQ(*store_->records().cached_etag("Jobs/a.pdf"), "e2");

  // The store's own writes are seen at once too, a new row as well as a
  // changed one.
  EXPECT_FALSE(store_->lookups().get_node_record("Jobs/c.pdf")->has_value());
  put_node("Jobs/c.pdf", "file");
  EXPECT_TRUE(store_->lookups().get_node_record("Jobs/c.pdf")->has_value());
  cache("Jobs/a.pdf", "bytes", "e3");
  EXPECT_EQ(store_->lookups().lookup_read("Jobs/a.pdf")->content_etag, "e3");
  EXPECT_EQ((*store_->lookups().try_lookup_read("Jobs/a.pdf"))->content_etag, "e3");
}

}  // namespace
}  // namespace drive_core::cache
