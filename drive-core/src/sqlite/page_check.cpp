#include "sqlite/page_check.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "sqlite/statement.hpp"
#include "sqlite/tree_page.hpp"

namespace drive_core::sqlite {
namespace {

// SQLite's own bound on the depth of a b-tree.
constexpr int kMostDepth = 20;
// Pages per read of the sequential pass: 1 MiB with 4 KiB pages.
constexpr std::uint32_t kPagesPerRead = 256;
// Where page 1 keeps the count of bytes reserved at the end of each page.
constexpr std::size_t kReservedBytesAt = 20;

std::unexpected<Error> damaged(std::string what) {
  return std::unexpected(Error(ErrorKind::DamagedDatabase, std::move(what)));
}

Result<std::int64_t> pragma_number(sqlite3* db, std::string_view sql) {
  DRIVE_TRY_DECLARE(auto stmt, Statement::prepare(db, sql));
  DRIVE_TRY_DECLARE(bool row, stmt.step());
  if (!row) return std::unexpected(Error(ErrorKind::Sqlite, fmt::format("{} gave no value", sql)));
  return stmt.column_int64(0);
}

// The pages a b-tree walk has met: not yet, read by the walk (a root or an
// interior page), or a leaf for the sequential pass, as the kind it must have.
constexpr std::uint8_t kUnmet = 0;
constexpr std::uint8_t kWalked = 1;

class TreeWalk {
 public:
  TreeWalk(sqlite3_file* file, std::uint32_t page_size, std::uint32_t page_count)
      : file_(file), page_size_(page_size), met_(std::size_t{page_count} + 1, kUnmet) {
    geometry_.usable_size = page_size;
    geometry_.page_count = page_count;
  }

  // Reads `count` pages from `first` into the buffer. The file ending early
  // reads as zeros, as SQLite reads it.
  Result<std::span<const unsigned char>> read(std::uint32_t first, std::uint32_t count) {
    buffer_.resize(std::size_t{count} * page_size_);
    const int rc = file_->pMethods->xRead(file_, buffer_.data(), static_cast<int>(buffer_.size()),
                                          static_cast<sqlite3_int64>(first - 1) * page_size_);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) {
      return std::unexpected(Error(ErrorKind::Io, fmt::format("reading the database failed: {}", sqlite3_errstr(rc))));
    }
    return std::span<const unsigned char>(buffer_);
  }

  Result<TreePage> page(std::uint32_t number) {
    DRIVE_TRY_DECLARE(auto bytes, read(number, 1));
    return read_tree_page(bytes, number, geometry_);
  }

  // Reads the usable size from page 1 (bytes reserved at each page's end).
  Result<void> read_geometry() {
    DRIVE_TRY_DECLARE(auto first, read(1, 1));
    geometry_.usable_size = page_size_ - first[kReservedBytesAt];
    return {};
  }

  // The interior pages of the tree at `root`, level by level; its leaves
  // are noted for the sequential pass.
  Result<void> walk_tree(std::int64_t root) {
    if (root < 1 || root > geometry_.page_count) return damaged(fmt::format("the schema names root page {}", root));
    const auto root_page = static_cast<std::uint32_t>(root);
    if (met_[root_page] != kUnmet) return damaged(fmt::format("page {} is in two places", root_page));
    met_[root_page] = kWalked;
    DRIVE_TRY_DECLARE(TreePage top, page(root_page));
    if (!is_interior(top.kind)) return {};
    DRIVE_TRY_DECLARE(int depth, depth_below(top));
    std::vector<std::uint32_t> level{root_page};
    for (int at = 0; at < depth; ++at) {
      const bool last = at + 1 == depth;
      std::vector<std::uint32_t> next;
      for (std::uint32_t number : level) {
        DRIVE_TRY_DECLARE(TreePage interior, page(number));
        if (interior.kind != top.kind) return damaged(fmt::format("page {} is not like the rest of its tree", number));
        for (std::uint32_t child : interior.children) {
          if (met_[child] != kUnmet) return damaged(fmt::format("page {} is in two places", child));
          met_[child] = last ? static_cast<std::uint8_t>(leaf_kind_of(top.kind)) : kWalked;
          next.push_back(child);
        }
      }
      level = std::move(next);
    }
    return {};
  }

  // Every leaf noted by walk_tree(), read in file order.
  Result<void> check_leaves() {
    const std::uint32_t count = geometry_.page_count;
    for (std::uint32_t first = 1; first <= count; first += kPagesPerRead) {
      const std::uint32_t pages = std::min(kPagesPerRead, count - first + 1);
      const auto noted = met_.begin() + first;
      if (std::all_of(noted, noted + pages, [](std::uint8_t m) { return m == kUnmet || m == kWalked; })) continue;
      DRIVE_TRY_DECLARE(auto bytes, read(first, pages));
      for (std::uint32_t i = 0; i < pages; ++i) {
        const std::uint8_t expected = met_[first + i];
        if (expected == kUnmet || expected == kWalked) continue;
        DRIVE_TRY_DECLARE(TreePage leaf,
                          read_tree_page(bytes.subspan(std::size_t{i} * page_size_, page_size_), first + i, geometry_));
        if (static_cast<std::uint8_t>(leaf.kind) != expected) {
          return damaged(fmt::format("page {} is not like the rest of its tree", first + i));
        }
      }
    }
    return {};
  }

 private:
  // The number of interior levels of a tree whose root is `top`: all its
  // leaves are at one depth, so its left-most path tells.
  Result<int> depth_below(const TreePage& top) {
    int depth = 1;
    std::uint32_t child = top.children.front();
    for (;;) {
      DRIVE_TRY_DECLARE(TreePage below, page(child));
      if (!is_interior(below.kind)) return depth;
      if (below.kind != top.kind || ++depth > kMostDepth) {
        return damaged(fmt::format("page {} is not like the rest of its tree", child));
      }
      child = below.children.front();
    }
  }

  sqlite3_file* file_;
  std::uint32_t page_size_;
  TreeFile geometry_;
  std::vector<std::uint8_t> met_;  // by page number
  std::vector<unsigned char> buffer_;
};

Result<void> check_in_transaction(sqlite3* db) {
  // The first read takes the shared lock that keeps the file still.
  std::vector<std::int64_t> roots{1};  // the schema's own tree
  {
    DRIVE_TRY_DECLARE(auto select, Statement::prepare(db, "SELECT rootpage FROM sqlite_schema WHERE rootpage <> 0"));
    for (;;) {
      DRIVE_TRY_DECLARE(bool row, select.step());
      if (!row) break;
      if (select.column_is_null(0)) return damaged("the schema names no root page");
      DRIVE_TRY_DECLARE(std::int64_t root, select.column_int64(0));
      roots.push_back(root);
    }
  }
  DRIVE_TRY_DECLARE(std::int64_t page_size, pragma_number(db, "PRAGMA page_size"));
  DRIVE_TRY_DECLARE(std::int64_t page_count, pragma_number(db, "PRAGMA page_count"));
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::unexpected(Error(ErrorKind::Sqlite, "the database file is not open"));
  }
  if (page_count < 1) return {};  // nothing written yet
  TreeWalk walk(file, static_cast<std::uint32_t>(page_size), static_cast<std::uint32_t>(page_count));
  DRIVE_TRY(walk.read_geometry());
  for (std::int64_t root : roots) DRIVE_TRY(walk.walk_tree(root));
  return walk.check_leaves();
}

}  // namespace

Result<void> check_tree_pages(sqlite3* db) {
  DRIVE_TRY(exec_sql(db, "BEGIN"));
  Result<void> checked = check_in_transaction(db);
  if (!exec_sql(db, "COMMIT")) (void)exec_sql(db, "ROLLBACK");
  return checked;
}

}  // namespace drive_core::sqlite
