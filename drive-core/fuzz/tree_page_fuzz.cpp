// Reads arbitrary bytes as one b-tree page of an SQLite file and checks what
// a page that passes promises to the walk that follows its children.
//
// Input: 1 byte picking the page size, 1 byte of reserved bytes, 4 bytes of
// page count (big endian), 1 byte whose low bit picks page 1 (header after
// the file header) or another page; then the page's bytes, cut or padded
// with zeros to the page size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "sqlite/tree_page.hpp"

using drive_core::ErrorKind;
using namespace drive_core::sqlite;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  static constexpr std::uint32_t kSizes[] = {512, 1024, 4096, 65536};
  const std::uint32_t page_size = kSizes[data[0] % 4];
  TreeFile file;
  file.usable_size = page_size - data[1];
  file.page_count = (std::uint32_t{data[2]} << 24) | (std::uint32_t{data[3]} << 16) | (std::uint32_t{data[4]} << 8) |
                    data[5];
  const std::uint32_t number = (data[6] & 1) != 0 ? 1 : 7;
  std::vector<unsigned char> page(data + 7, data + size);
  page.resize(page_size, 0);

  const auto read = read_tree_page(page, number, file);
  if (!read) {
    check(read.error().kind() == ErrorKind::DamagedDatabase, "a refused page is damaged");
    return 0;
  }
  check(file.usable_size >= 480, "a page needs a usable size of 480 bytes");
  if (!is_interior(read->kind)) {
    check(read->children.empty(), "a leaf names no child");
    return 0;
  }
  const std::size_t header = number == 1 ? 100 : 0;
  const std::size_t cells = (std::size_t{page[header + 3]} << 8) | page[header + 4];
  check(read->children.size() == cells + 1, "one child per cell and the right-most");
  for (std::uint32_t child : read->children) {
    check(child >= 2 && child <= file.page_count, "children lie in the file, never page 1");
  }
  return 0;
}
