// The cheap look for damaged pages at open: one page read from its bytes,
// and the whole check on real SQLite files of many shapes, whole and with
// each page damaged in turn, judged against SQLite's own integrity check.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto.hpp"
#include "damaged_database.hpp"
#include "sqlite/page_check.hpp"
#include "sqlite/tree_page.hpp"
#include "test_files.hpp"

namespace drive_core::sqlite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// --- One page from its bytes ---------------------------------------------------------

// A page's header fields and cell pointers; an interior page's children
// are written at its cells.
struct PageShape {
  // Byte 0 of the B-tree page header. 13 and 10 are the table and index leaves, and 5 and 2 are
  // the table and index interiors; page_bytes treats only 2 and 5 as interior.
  unsigned char type;
  // Written as a 16-bit count at header offset 3. It need not match the number of pointers given,
  // so a case can claim 2045 cells and list none.
  std::uint32_t cells;
  std::uint32_t content;  // where the cell content area starts (0: 65536)
  // Cell offsets from the page's start, written two bytes each just after the header.
  std::vector<std::uint32_t> pointers{};
  // Child page numbers. The i-th is written as four bytes at the i-th pointer's offset; they are
  // ignored on leaves and past the pointers' count.
  std::vector<std::uint32_t> children{};
  // The interior header's last child, at header offset 8; a leaf leaves those bytes zero.
  std::uint32_t right_most = 0;
};

// Lets cases give the fields in order and leave the trailing lists empty.
PageShape shape(unsigned char type, std::uint32_t cells, std::uint32_t content,
                std::vector<std::uint32_t> pointers = {}, std::vector<std::uint32_t> children = {},
                std::uint32_t right_most = 0) {
  return PageShape{type, cells, content, std::move(pointers), std::move(children), right_most};
}

// Stores the low 16 bits big-endian, as SQLite's headers are: 4000 (0x0FA0) at offset 3 puts 0x0F
// at 3 and 0xA0 at 4.
void put16(std::vector<unsigned char>& page, std::size_t at, std::uint32_t value) {
  page[at] = static_cast<unsigned char>(value >> 8);
  page[at + 1] = static_cast<unsigned char>(value);
}

// Writes big-endian 32 bits as two halves, high half first: 0x00010002 becomes the bytes 00 01 00
// 02.
void put32(std::vector<unsigned char>& page, std::size_t at, std::uint32_t value) {
  put16(page, at, value >> 16);
  put16(page, at + 2, value & 0xffff);
}

// Builds a zeroed page with one B-tree header at `header`. Page 1's header follows the 100-byte
// file header, so that case passes 100. The first free block and the fragmented byte count stay
// zero.
std::vector<unsigned char> page_bytes(const PageShape& shape, std::size_t header = 0, std::size_t size = 4096) {
  std::vector<unsigned char> page(size, 0);
  page[header] = shape.type;
  put16(page, header + 3, shape.cells);
  put16(page, header + 5, shape.content);
  const bool interior = shape.type == 2 || shape.type == 5;
  if (interior) put32(page, header + 8, shape.right_most);
  // On interior pages the cell pointers start 12 bytes past the header, and on leaves 8 bytes past
  // it, because the interior header adds the four-byte right-most child.
  const std::size_t pointers = header + (interior ? 12 : 8);
  for (std::size_t i = 0; i < shape.pointers.size(); ++i) {
    put16(page, pointers + 2 * i, shape.pointers[i]);
    // An interior cell begins with its child's page number, so writing that number at the
    // pointer's offset makes the smallest cell the reader needs.
    if (interior && i < shape.children.size()) put32(page, shape.pointers[i], shape.children[i]);
  }
  return page;
}

TEST(TreePageReading, KindsChildrenAndEveryFaultSQLiteWouldFind) {
  // The file each case reads against unless it names another: 4096 usable bytes and 100 pages.
  // Children 0, 1 and 101 are refused, and 100 is accepted.
  const TreeFile file{.usable_size = 4096, .page_count = 100};
  struct Case {
    const char* name;
    std::vector<unsigned char> page;
    std::uint32_t number;
    TreeFile file;
    // The kind and children read, or a part of the fault.
    TreePageKind kind;
    std::vector<std::uint32_t> children;
    const char* fault;
  };
  // 32 bytes reserved at each page's end leave 4064 usable bytes. A cell at 4070 then lies in the
  // reserved tail and is refused, though it would fit a plain 4096-byte page.
  const TreeFile reserved{.usable_size = 4096 - 32, .page_count = 100};
  // Worked limits: 2045 cells need 8 + 2 × 2045 = 4098 bytes of header and pointers, which is over
  // 4096. A content area at 10 overlaps the two pointers, which end at 12. The case "page 1 read
  // at 0" fails because the reader looks for page 1's header at offset 100, which is zero there.
  const Case cases[] = {
      {"table leaf", page_bytes(shape(13, 2, 4000, {4000, 4090})), 7, file, TreePageKind::TableLeaf, {}, nullptr},
      {"empty leaf", page_bytes(shape(10, 0, 4096)), 7, file, TreePageKind::IndexLeaf, {}, nullptr},
      {"index interior", page_bytes(shape(2, 2, 3000, {3000, 3500}, {3, 4}, 5)), 7, file,
       TreePageKind::IndexInterior, {3, 4, 5}, nullptr},
      {"table interior on page 1", page_bytes(shape(5, 1, 4000, {4000}, {2}, 100), 100), 1, file,
       TreePageKind::TableInterior, {2, 100}, nullptr},
      {"64 KiB page, content area 0", page_bytes(shape(13, 0, 0), 0, 65536), 7,
       TreeFile{.usable_size = 65536, .page_count = 100}, TreePageKind::TableLeaf, {}, nullptr},
      {"zeros", std::vector<unsigned char>(4096, 0), 7, file, {}, {}, "unknown page type 0"},
      {"0xFF", std::vector<unsigned char>(4096, 0xFF), 7, file, {}, {}, "unknown page type 255"},
      {"page 1 read at 0", page_bytes(shape(13, 0, 4096)), 1, file, {}, {}, "unknown page type 0"},
      {"more cells than fit", page_bytes(shape(13, 2045, 4096)), 7, file, {}, {}, "cannot hold its 2045 cells"},
      {"content area over the pointers", page_bytes(shape(13, 2, 10, {4000, 4090})), 7, file, {}, {},
       "cell content area at 10"},
      {"content area past the end", page_bytes(shape(13, 0, 4097)), 7, file, {}, {}, "cell content area at 4097"},
      {"cell before the content area", page_bytes(shape(13, 2, 4000, {3999, 4000})), 7, file, {}, {},
       "has cell 0 at 3999"},
      {"cell in the last 3 bytes", page_bytes(shape(13, 1, 4000, {4093})), 7, file, {}, {}, "has cell 0 at 4093"},
      {"cell in the reserved bytes", page_bytes(shape(13, 1, 4000, {4070})), 7, reserved, {}, {},
       "has cell 0 at 4070"},
      {"child 0", page_bytes(shape(5, 1, 4000, {4000}, {0}, 9)), 7, file, {}, {}, "points to page 0 of 100"},
      {"child page 1", page_bytes(shape(5, 1, 4000, {4000}, {9}, 1)), 7, file, {}, {}, "points to page 1 of 100"},
      {"child past the end", page_bytes(shape(2, 1, 4000, {4000}, {101}, 9)), 7, file, {}, {},
       "points to page 101 of 100"},
      {"usable size too small", page_bytes(shape(13, 0, 0)), 7, TreeFile{.usable_size = 479, .page_count = 100}, {},
       {}, "usable size of 479"},
      {"bytes shorter than the page", std::vector<unsigned char>(100, 13), 7, file, {}, {}, "usable size of 4096"},
  };
  // On success the children compare with the right-most child last, as in {3, 4, 5}. On failure
  // the message must hold the page number followed by a space, so text about page 10 or 100 cannot
  // stand in for page 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<TreePage> read = read_tree_page(c.page, c.number, c.file);
    if (c.fault == nullptr) {
      ASSERT_TRUE(read.has_value()) << read.error().chain();
      EXPECT_EQ(read->kind, c.kind);
      EXPECT_EQ(read->children, c.children);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), ErrorKind::DamagedDatabase);
      EXPECT_THAT(read.error().message(), HasSubstr(fmt::format("page {} ", c.number)));
      EXPECT_THAT(read.error().message(), HasSubstr(c.fault));
    }
  }
}

// --- Whole files ----------------------------------------------------------------------

class PageCheck : public ::testing::Test {
 protected:
  // Each test gets its own directory under the system temp path, named by a fresh UUID. TearDown
  // removes it with everything made inside it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("page-check-" + uuid_v4_simple());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `sql` on a new database file made with `page_size` and `reserved`
  // bytes at each page's end.
  fs::path make_database(const std::string& name, int page_size, int reserved, const std::string& sql) {
    // page_size takes effect only before the database's first write, so it is set on the empty
    // file before `sql` runs, and the reserved bytes are set before `sql` too. Failures are only
    // recorded with EXPECT, and the path is returned regardless.
    const fs::path path = root_ / name;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec(db, fmt::format("PRAGMA page_size = {}", page_size));
    if (reserved > 0) {
      EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved), SQLITE_OK);
    }
    exec(db, sql);
    sqlite3_close(db);
    return path;
  }

  static void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    // sqlite3_exec allocates an error text only on failure. That text is printed with the failed
    // expectation and then freed, and sqlite3_free accepts the null left on success.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  }

  // Our check and SQLite's integrity check ("ok" or its first complaint).
  static std::pair<Result<void>, std::string> judge(const fs::path& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    Result<void> ours = check_tree_pages(db);
    std::string theirs = "no answer";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
      theirs = sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                                                : sqlite3_errmsg(db);
    } else {
      theirs = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return {std::move(ours), theirs};
  }

  fs::path root_;
};

// Rows of every size (overflow included), updated, deleted (free pages) and
// indexed: the cache's own tables and their likes.
std::string rows(int count) {
  // fmt fills `{}` with the row count, and the doubled braces leave the JSON's own braces in
  // place. Each row's pad is (i * 7919) % 300 copies of 'x', plus 9000 on every 97th row so those
  // rows spill onto overflow pages; i = 97 gives 143 + 9000 = 9143. Every third node gets a
  // cached_files row, every fifth json is doubled, and every eleventh node is deleted, leaving
  // free pages.
  return fmt::format(
    "CREATE TABLE nodes (path TEXT PRIMARY KEY, name TEXT NOT NULL, json TEXT NOT NULL);"
    "CREATE INDEX idx_nodes_name ON nodes(name);"
    "CREATE TABLE cached_files (path TEXT PRIMARY KEY, etag TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
    "INSERT INTO nodes SELECT printf('Jobs/Customer %d/drawing-%05d.dxf', i % 37, i), printf('drawing-%05d.dxf', i), "
    "printf('{{\"size\":%d,\"pad\":\"%.*c\"}}', i, (i * 7919) % 300 + CASE WHEN i % 97 = 0 THEN 9000 ELSE 0 END, 'x') "
    "FROM n;"
    "INSERT INTO cached_files SELECT path, hex(randomblob(8)) FROM nodes WHERE rowid % 3 = 0;"
    "UPDATE nodes SET json = json || json WHERE rowid % 5 = 0;"
    "DELETE FROM nodes WHERE rowid % 11 = 0;",
    count);
}
// Built once and shared by the cases that run it at different page sizes.
const std::string kRows = rows(1500);

TEST_F(PageCheck, WholeDatabasesOfEveryShapePass) {
  struct Case {
    const char* name;
    int page_size;
    int reserved;
    std::string sql;
  };
  const Case cases[] = {
      {"no tables", 4096, 0, "PRAGMA user_version = 1"},
      {"empty tables", 4096, 0, "CREATE TABLE a (x TEXT PRIMARY KEY); CREATE INDEX ai ON a(x)"},
      {"rows, 4 KiB pages", 4096, 0, kRows},
      {"rows, 512-byte pages", 512, 0, kRows},
      {"rows, 64 KiB pages", 65536, 0, kRows},
      {"rows, 32 reserved bytes", 1024, 32, kRows},
      {"rows, vacuumed", 1024, 0, kRows + "VACUUM;"},
      {"without rowid", 1024, 0,
       "CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO w SELECT printf('key-%06d', i), randomblob(40) FROM n;"},
  };
  // Each case writes a fresh, uniquely named file in the test's directory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = make_database(uuid_v4_simple(), c.page_size, c.reserved, c.sql);
    // SQLite must find every shape whole, and so must our check; a failure prints our error chain.
    auto [ours, theirs] = judge(path);
    EXPECT_EQ(theirs, "ok");
    EXPECT_TRUE(ours.has_value()) << ours.error().chain();
    // The check ends its own read transaction: the connection writes after it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(check_tree_pages(db).has_value());
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    exec(db, "CREATE TABLE after_check (x)");
    sqlite3_close(db);
  }
}

// Each page in turn overwritten (with 0xFF, or zeros, as a torn or stray
// write leaves it): every page of a table or index is found, and nothing is
// ever called damaged that SQLite's integrity check finds whole.
TEST_F(PageCheck, EachDamagedTreePageIsFoundAndNoWholeFileIsCalledDamaged) {
  // 700 rows on 1024-byte pages give the nodes table three levels, as asserted below, so interior
  // pages beneath the root get damaged too.
  const fs::path whole = make_database("whole.db", 1024, 0, rows(700));
  std::vector<std::uint32_t> tree;
  // Page 1 (the schema's root) is read by every open already; the others:
  for (const char* name : {"sqlite_schema", "nodes", "sqlite_autoindex_nodes_1", "idx_nodes_name", "cached_files",
                           "sqlite_autoindex_cached_files_1"}) {
    for (const char* type : {"internal", "leaf"}) {
      // Only the pages of the tables and indexes are collected; overflow and free pages never
      // enter `tree`.
      for (std::uint32_t page : testing::tree_pages(whole, name, type)) {
        if (page != 1) tree.push_back(page);
      }
    }
  }
  // Three levels: interior pages below the root.
  ASSERT_GE(testing::tree_pages(whole, "nodes", "internal").size(), 3u);
  // The page count comes from the file's size. The loop starts at 2 because page 1 holds the file
  // header and is left out of `tree`.
  const std::uint32_t pages = static_cast<std::uint32_t>(fs::file_size(whole) / 1024);
  std::size_t found = 0;
  for (std::uint32_t page = 2; page <= pages; ++page) {
    SCOPED_TRACE(fmt::format("page {}", page));
    const fs::path damaged = root_ / "damaged.db";
    // A fresh copy is made each round, so exactly one page differs from the whole file.
    fs::copy_file(whole, damaged, fs::copy_options::overwrite_existing);
    // Even pages get 0xFF and odd pages get zeros, so both fillings are tried across the loop.
    testing::overwrite_page(damaged, page, page % 2 == 0 ? 0xFF : 0x00);
    auto [ours, theirs] = judge(damaged);
    const bool in_tree = std::find(tree.begin(), tree.end(), page) != tree.end();
    // When our check reports damage, it must be a DamagedDatabase error, and SQLite must also find
    // the file not ok.
    if (!ours) {
      ++found;
      EXPECT_EQ(ours.error().kind(), ErrorKind::DamagedDatabase) << ours.error().chain();
      EXPECT_NE(theirs, "ok") << ours.error().chain();
    }
    // Our check must fail on exactly the tree pages. A damaged overflow or free page lies outside
    // what it reads, and that file must pass.
    EXPECT_EQ(!ours.has_value(), in_tree);
  }
  // Every tree page, each damaged once, was found.
  EXPECT_EQ(found, tree.size());
}

}  // namespace
}  // namespace drive_core::sqlite
