#pragma once
// Reading one b-tree page of an SQLite database file as its bytes lie on
// the disk: its kind, and for an interior page the pages it points to. It
// checks what SQLite itself requires of every page it reads: a known kind, a
// cell count and cell content area that fit in the page, cell pointers
// inside that area and child pages inside the file. The cells' contents
// are not read. A page that passes may still be damaged further in; a page
// that fails is one that SQLite, too, would find malformed.
//
// Pure: no file access; the bytes are the caller's (outside input).

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"

namespace drive_core::sqlite {

// The page type byte of each kind of b-tree page.
enum class TreePageKind : std::uint8_t {
  IndexInterior = 2,
  TableInterior = 5,
  IndexLeaf = 10,
  TableLeaf = 13,
};

// The geometry of the file the page comes from.
struct TreeFile {
  std::uint32_t usable_size = 0;  // page size less the reserved bytes at each page's end
  std::uint32_t page_count = 0;   // pages in the file; page numbers run from 1
};

struct TreePage {
  TreePageKind kind = TreePageKind::TableLeaf;
  // An interior page's children in key order, the right-most last; empty
  // for a leaf.
  std::vector<std::uint32_t> children;
};

bool is_interior(TreePageKind kind);
// The leaf kind below an interior kind (TableInterior -> TableLeaf); a leaf
// kind is its own.
TreePageKind leaf_kind_of(TreePageKind kind);

// Reads page `page_number` from its bytes (at least `file.usable_size` of
// them; on page 1 the page header follows the 100-byte file header).
// Errors: kind DamagedDatabase, saying what is wrong with the page.
Result<TreePage> read_tree_page(std::span<const unsigned char> page, std::uint32_t page_number,
                                const TreeFile& file);

}  // namespace drive_core::sqlite
