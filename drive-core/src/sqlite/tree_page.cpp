#include "sqlite/tree_page.hpp"

#include <fmt/format.h>

namespace drive_core::sqlite {
namespace {

// SQLite's smallest usable page: 512-byte pages with up to 32 reserved bytes.
constexpr std::uint32_t kSmallestUsableSize = 480;
// Page 1 begins with the 100-byte file header; its page header follows.
constexpr std::size_t kFileHeaderSize = 100;

std::uint32_t be16(std::span<const unsigned char> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
}

std::uint32_t be32(std::span<const unsigned char> bytes, std::size_t at) {
  return (be16(bytes, at) << 16) | be16(bytes, at + 2);
}

std::unexpected<Error> damaged(std::uint32_t page_number, std::string what) {
  return std::unexpected(Error(ErrorKind::DamagedDatabase, fmt::format("page {} {}", page_number, what)));
}

bool known_kind(unsigned char type) {
  return type == 2 || type == 5 || type == 10 || type == 13;
}

}  // namespace

bool is_interior(TreePageKind kind) {
  return kind == TreePageKind::IndexInterior || kind == TreePageKind::TableInterior;
}

TreePageKind leaf_kind_of(TreePageKind kind) {
  if (kind == TreePageKind::IndexInterior) return TreePageKind::IndexLeaf;
  if (kind == TreePageKind::TableInterior) return TreePageKind::TableLeaf;
  return kind;
}

Result<TreePage> read_tree_page(std::span<const unsigned char> page, std::uint32_t page_number,
                                const TreeFile& file) {
  const std::uint32_t usable = file.usable_size;
  if (usable < kSmallestUsableSize || page.size() < usable) {
    return damaged(page_number, fmt::format("cannot be read with a usable size of {}", usable));
  }
  const std::size_t header = page_number == 1 ? kFileHeaderSize : 0;
  const unsigned char type = page[header];
  if (!known_kind(type)) return damaged(page_number, fmt::format("has the unknown page type {}", type));
  TreePage read;
  read.kind = static_cast<TreePageKind>(type);
  const bool interior = is_interior(read.kind);
  const std::size_t pointers = header + (interior ? 12 : 8);
  const std::uint32_t cells = be16(page, header + 3);
  const std::size_t pointers_end = pointers + 2 * std::size_t{cells};
  if (pointers_end > usable) return damaged(page_number, fmt::format("cannot hold its {} cells", cells));
  // The cell content area runs from here to the usable end; 0 stands for 65536.
  std::uint32_t content = be16(page, header + 5);
  if (content == 0) content = 65536;
  if (content < pointers_end || content > usable) {
    return damaged(page_number, fmt::format("has its cell content area at {}", content));
  }
  // Every cell takes at least 4 bytes within the content area.
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t at = be16(page, pointers + 2 * std::size_t{i});
    if (at < content || at > usable - 4) return damaged(page_number, fmt::format("has cell {} at {}", i, at));
  }
  if (!interior) return read;

  // An interior cell begins with its child's page number; the right-most
  // child's is in the page header. Page 1 is never a child.
  read.children.reserve(std::size_t{cells} + 1);
  for (std::uint32_t i = 0; i <= cells; ++i) {
    const std::uint32_t child = i < cells ? be32(page, be16(page, pointers + 2 * std::size_t{i}))
                                          : be32(page, header + 8);
    if (child < 2 || child > file.page_count) {
      return damaged(page_number, fmt::format("points to page {} of {}", child, file.page_count));
    }
    read.children.push_back(child);
  }
  return read;
}

}  // namespace drive_core::sqlite
