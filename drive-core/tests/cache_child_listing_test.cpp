// The listings of a folder's children on real SQLite files: which rows they
// read, the LIKE prefix rules, their order and the forms they give.
#include <algorithm>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/child_listing.hpp"
#include "cache/listing_order.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache_store_fixture.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(CacheStoreTest, ListingGivesDirectChildrenFoldersFirstThenByBytes) {
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{{"a", "folder"},
                                                                                   {"ab", "folder"},
                                                                                   {"ab/x", "file"},
                                                                                   {"a/b", "folder"},
                                                                                   {"a/b/c", "file"},
                                                                                   {"a/alpha", "folder"},
                                                                                   {"a/Beta", "folder"},
                                                                                   {"a/zeta.txt", "file"},
                                                                                   {"a/Alpha.txt", "file"},
                                                                                   {"A/caps.txt", "file"},
                                                                                   {"readme.md", "file"}}) {
    put_node(path, type);
  }
  // The root keeps values by their JSON path, not by the row's path.
  ASSERT_TRUE(store_->nodes().upsert_node("stray", node_json("deep/stray", "file")).has_value());

  EXPECT_THAT(store_->listing().list_child_paths("").value(), ElementsAre("a", "ab", "readme.md"));
  for (const char* folder : {"a", "a/", "a//"}) {
    SCOPED_TRACE(folder);
    EXPECT_THAT(store_->listing().list_child_paths(folder).value(),
                ElementsAre("a/Beta", "a/alpha", "a/b", "a/Alpha.txt", "a/zeta.txt"));
  }
  EXPECT_THAT(store_->listing().list_child_paths("missing").value(), IsEmpty());
  EXPECT_THAT(store_->listing().list_child_nodes("missing").value(), IsEmpty());
  EXPECT_EQ(store_->lookups().get_node_record("missing").value(), std::nullopt);
}

// Rows whose path is no child's (written by a change feed that sent them)
// are never listed: the root itself, "." and ".." under any folder.
TEST_F(CacheStoreTest, ListingLeavesOutPathsThatAreNoChildsName) {
  for (const char* path : {"", ".", "..", "a", "a/.", "a/..", "a/b", "a/b/..", "a/x\\y"}) put_node(path, "folder");
  EXPECT_THAT(store_->listing().list_child_paths("").value(), ElementsAre("a"));
  EXPECT_THAT(store_->listing().list_child_paths("a").value(), ElementsAre("a/b", "a/x\\y"));
  EXPECT_THAT(paths_of(store_->listing().list_child_nodes("a").value()), ElementsAre("a/b", "a/x\\y"));
  EXPECT_THAT(store_->listing().list_child_paths("a/b").value(), IsEmpty());
}

// A listing reads the range of paths under its folder: the bytes just
// below and above "/" ("." and "0") start no child, and what lies deeper is
// not read at all (a broken text there fails nothing).
TEST_F(CacheStoreTest, ListingReadsOnlyTheFolderRangeAndItsDirectChildren) {
  for (const char* path : {"a", "a.", "a.b", "a0", "a0/x", "a/x", "a/y", "a/x/deep", "b/x"}) put_node(path, "file");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a/x/broken', 'broken', 'file', '{')");
  sql("INSERT INTO nodes (path, name, node_type, json) VALUES ('a0/broken', 'broken', 'file', '{')");
  EXPECT_THAT(store_->listing().list_child_paths("a").value(), ElementsAre("a/x", "a/y"));
  auto nodes = store_->listing().list_child_nodes("a");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  auto listing = store_->listing().list_child_listing("a");
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ((*listing)[1].path, "a/y");
  EXPECT_THAT(store_->listing().list_child_paths("").value(), ElementsAre("a", "a.", "a.b", "a0"));
}

// A folder's rows are read in runs of consecutive rowids: rows stored
// between them (another folder's, one whose text claims a child's path) and
// the gaps of deleted rows are not read.
TEST_F(CacheStoreTest, ListingReadsOnlyTheFolderRowsBetweenOthersAndGaps) {
  put_node("F/a", "file");
  sql(R"(INSERT INTO nodes (path, name, node_type, json) VALUES ('G/x', 'g', 'file', '{"name":"g","path":"F/g",)"
      R"("type":"file"}'))");
  for (const char* path : {"F/b", "F/c", "F/d", "G/y", "F/e", "F/f"}) put_node(path, "file");
  sql("DELETE FROM nodes WHERE path IN ('F/c', 'F/f')");
  EXPECT_THAT(store_->listing().list_child_paths("F").value(), ElementsAre("F/a", "F/b", "F/d", "F/e"));
  auto listing = store_->listing().list_child_listing("F");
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
    EXPECT_THAT(store_->listing().list_child_paths(folder).value(), ElementsAre(folder + "/child"));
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
  EXPECT_EQ(like_prefix_pattern("a\\%_b"), std::make_pair(std::string("a\\%_b"), std::string("a\\\\\\%\\_b/%")));
  EXPECT_EQ(like_prefix_pattern(""), std::make_pair(std::string(""), std::string("/%")));
}

template <typename T>
std::optional<ErrorKind> error_kind(const Result<T>& result) {
  if (result.has_value()) return std::nullopt;
  return result.error().kind();
}

// A stored JSON text that is no node is left out of the records but still
// listed by its path; a stored text that is not JSON fails every read of it
// with kind Json, one stored as a blob with kind Sqlite.
TEST_F(CacheStoreTest, StoredTextThatDoesNotParseFailsReadsButNonNodesAreOnlyDropped) {
  put_node("a", "folder");
  put_node("a/one", "file");
  ASSERT_TRUE(store_->nodes().upsert_node("a/odd", R"({"path":"a/odd","type":"file"})").has_value());
  put_node("a/two", "file");

  EXPECT_THAT(store_->listing().list_child_paths("a").value(), ElementsAre("a/odd", "a/one", "a/two"));
  EXPECT_THAT(paths_of(store_->listing().list_child_nodes("a").value()), ElementsAre("a/one", "a/two"));

  const struct {
    const char* path;
    const char* text;  // an SQL literal
    ErrorKind kind;
  } broken[] = {{"a/bad", "'{'", ErrorKind::Json}, {"b/blob", "X'7B7D'", ErrorKind::Sqlite}};
  for (const auto& row : broken) {
    SCOPED_TRACE(row.path);
    sql(fmt::format("INSERT INTO nodes (path, name, node_type, json) VALUES ('{}', 'x', 'file', {})", row.path,
                    row.text));
    const std::string folder = std::string(row.path).substr(0, 1);
    EXPECT_EQ(error_kind(store_->lookups().get_node_record(row.path)), row.kind);
    EXPECT_EQ(error_kind(store_->listing().list_child_nodes(folder)), row.kind);
    EXPECT_EQ(error_kind(store_->listing().list_child_listing(folder)), row.kind);
    EXPECT_EQ(error_kind(store_->listing().list_child_paths(folder)), row.kind);
    EXPECT_EQ(error_kind(store_->listing().list_child_texts(folder)), row.kind);
  }
}

// The typed listing gives exactly what decoding each child's stored JSON
// gives, in the listing's order.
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
  for (const auto& [path, text] : rows) ASSERT_TRUE(store_->nodes().upsert_node(path, text).has_value());

  // Escaped strings are read through records, plain ones as views.
  for (const api::DriveNode& n :
       {api::DriveNode{.name = "q\"uote\\", .path = "Jobs/q\"uote\\", .type = "file", .etag = "\"e\""},
        api::DriveNode{.name = "caf\xC3\xA9",
        .path = "Jobs/caf\xC3\xA9",
        .type = "file",
        .size = -4,
        .updated_at = "2026-01-02T03:04:05Z",
        .created_at = "x"}}) {
    ASSERT_TRUE(store_->nodes().upsert_node(n.path, *n.to_json()).has_value());
  }

  // The children, folders first, then by name; the others are left out.
  std::vector<api::DriveNode> decoded;
  for (const char* path : {"Jobs/Sub", "Jobs/b.pdf", "Jobs/caf\xC3\xA9", "Jobs/dup", "Jobs/q\"uote\\"}) {
    decoded.push_back(*api::DriveNode::from_json_value(stored_node(*store_, path).value()));
  }
  auto typed = store_->listing().list_child_nodes("Jobs");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, decoded);
  std::vector<std::string> names;
  for (const auto& n : *typed) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "b.pdf", "caf\xC3\xA9", "dup", "q\"uote\\"}));

  // The listing of views shows the same entries in the same order.
  auto listing = store_->listing().list_child_listing("Jobs");
  ASSERT_TRUE(listing.has_value());
  std::vector<api::NodeView> views, expected_views;
  for (std::size_t i = 0; i < listing->size(); ++i) views.push_back((*listing)[i]);
  for (const auto& n : *typed) expected_views.push_back(api::view_of(n));
  EXPECT_EQ(views, expected_views);

  // One text that does not parse fails both.
  ASSERT_TRUE(store_->nodes().upsert_node("Jobs/ok", R"({"name":"ok","path":"Jobs/ok","type":"file"})").has_value());
  sql("UPDATE nodes SET json = '{' WHERE path = 'Jobs/ok'");
  EXPECT_FALSE(store_->listing().list_child_nodes("Jobs").has_value());
  EXPECT_FALSE(store_->listing().list_child_listing("Jobs").has_value());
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
      ASSERT_TRUE(store_->nodes().upsert_node(n.path, *n.to_json()).has_value());
      expected.emplace_back(n.type, n.name);
    }
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    auto nodes = store_->listing().list_child_nodes(folder);
    auto listing = store_->listing().list_child_listing(folder);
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
       {{"file", "Invoice 0002.pdf"},
        {"file", "Invoice 0001.pdf"},
        {"folder", "Invoice"},
        {"file", "Invoice 0001.pdf"},
        {"file", "Invoice"},
        {"file", "Invoice 0001.pdf" + nul},
        {"file", "Invoice "},
        {"file", ""},
        {"file", "Invoice 0001.pd"},
        {"file", "Invoice 0001.pdf"},
        {"folder", ""}}},
      {"NUL bytes",
       {{"file", "ab"},
        {"file", "ab" + nul},
        {"file", "ab" + nul + nul},
        {"file", "ab" + std::string(9, '\0') + "c"},
        {"file", "ab" + std::string(9, '\0')},
        {"file", "ab" + nul + "c"},
        {"file", "a"},
        {"file", "ab"}}},
      {"high bytes",
       {{"file", "\xFF\xFF"}, {"file", "\x7F"}, {"file", "caf\xC3\xA9"}, {"file", "cafe"}, {"file", "caf"}}},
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

TEST_F(CacheStoreTest, ChildPathsAreThePathsOfTheListedChildren) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"F/canonical.pdf",
       *api::DriveNode{.name = "canonical.pdf", .path = "F/canonical.pdf", .type = "file"}.to_json()},
      {"F/esc\"aped", *api::DriveNode{.name = "esc\"aped", .path = "F/esc\"aped", .type = "folder"}.to_json()},
      {"F/plain.txt", R"({"path":"F/plain.txt","type":"file"})"},
      {"F/elsewhere", R"({"path":"G/named-elsewhere","type":"file"})"},
      {"F/no-path", R"({"type":"file","name":"no-path"})"},
      {"F/number-path", R"({"path":7,"type":"file"})"},
      {"F/sub/deeper", R"({"path":"F/sub/deeper","type":"file"})"},
      {"F/array", R"(["F/array"])"},
  };
  ASSERT_TRUE(store_->nodes().upsert_nodes(rows).has_value());
  // The rows whose "path" text names a direct child of F, folders first,
  // then by name ("plain.txt" has none, an empty name column); the root has
  // none of them.
  const std::vector<std::string> children_of_f = {"F/esc\"aped", "F/plain.txt", "F/canonical.pdf"};
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"F", children_of_f}, {"F/", children_of_f}, {"", {}}};
  for (const auto& [folder, expected] : cases) {
    EXPECT_EQ(store_->listing().list_child_paths(folder).value(), expected) << folder;
    // The same children with their stored texts, escaped paths read out.
    auto texts = store_->listing().list_child_texts(folder);
    ASSERT_TRUE(texts.has_value());
    std::vector<std::string> paths;
    for (const StoredChild& child : texts->children) {
      paths.push_back(std::string(child.path));
      const auto stored =
          std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.second == child.text; });
      EXPECT_NE(stored, rows.end()) << child.text;
    }
    EXPECT_EQ(paths, expected) << folder;
  }

  ASSERT_TRUE(store_->nodes().upsert_node("F/broken", R"({"path":"F/broken","type":"file"})").has_value());
  sql("UPDATE nodes SET json = '{\"path\":' WHERE path = 'F/broken'");
  EXPECT_FALSE(store_->listing().list_child_paths("F").has_value());
  EXPECT_FALSE(store_->listing().list_child_texts("F").has_value());
}

}  // namespace
}  // namespace drive_core::cache
