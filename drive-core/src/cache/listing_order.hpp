#pragma once
// The order of a folder listing: folders first, then by name, as "ORDER BY
// node_type DESC, name ASC" in SQLite's byte order would give, rows of equal
// keys in the order given. Sorted in memory, outside the store's lock,
// instead of by a sorter that spills large listings to a temporary file.
//
// Most comparisons touch no text: a listing holds few distinct types, so
// each row's type becomes its rank among them, and names are compared eight
// bytes at a time as numbers. Rows whose names agree on those eight bytes
// (a folder of "Invoice 0001.pdf", "Invoice 0002.pdf"...) are ordered by the
// next eight, and so on, instead of comparing the whole names each time.
//
// Pure functions; thread-safe. The keys live in a buffer the caller gives
// (from a shelf: a large listing then sorts in pages already in use).

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "buffer_shelf.hpp"

namespace drive_core::cache {

// One row's place in the sort.
struct ListingSortKey {
  std::uint64_t head;   // eight bytes of the name from the depth compared, big-endian, zero-padded
  std::uint32_t group;  // the type's rank; among names equal so far, where the name ends
  std::uint32_t row;
};

namespace listing_order_detail {

// Bytes [depth, depth + 8) of `name` as a big-endian number, zeros past its end.
inline std::uint64_t head_at(std::string_view name, std::size_t depth) {
  if (name.size() >= depth + 8 && std::endian::native == std::endian::little) {
    std::uint64_t head;
    std::memcpy(&head, name.data() + depth, sizeof head);
    return std::byteswap(head);
  }
  std::uint64_t head = 0;
  for (std::size_t b = depth; b < depth + 8; ++b) {
    head = (head << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
  }
  return head;
}

inline bool by_group_then_head(const ListingSortKey& a, const ListingSortKey& b) {
  if (a.group != b.group) return a.group < b.group;
  return a.head < b.head;
}

// Calls each(first, last) for each run of keys equal in group and head
// that holds more than one key.
template <typename Each>
void for_each_tie(std::span<ListingSortKey> keys, const Each& each) {
  for (std::size_t first = 0; first < keys.size();) {
    std::size_t last = first + 1;
    while (last < keys.size() && keys[last].group == keys[first].group && keys[last].head == keys[first].head) ++last;
    if (last - first > 1) each(keys.subspan(first, last - first));
    first = last;
  }
}

// Orders `run`, keys of one rank whose names agree on bytes [0, depth) (a
// name shorter than that padded with zeros), by the rest of their names,
// then by row. A name that ends within those bytes comes before the longer
// ones (it begins them, or they carry only zeros past it); shorter first.
template <typename NameOf>
void order_ties(std::span<ListingSortKey> run, std::size_t depth, const NameOf& name_of) {
  constexpr std::uint32_t kLonger = std::numeric_limits<std::uint32_t>::max();
  struct Pending {
    std::span<ListingSortKey> run;
    std::size_t depth;
  };
  std::vector<Pending> pending{{run, depth}};  // a loop, not recursion: names may be long
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    for (ListingSortKey& key : next.run) {
      const std::string_view name = name_of(key.row);
      const bool ended = name.size() <= next.depth;
      key.group = ended ? static_cast<std::uint32_t>(name.size()) : kLonger;
      key.head = ended ? 0 : head_at(name, next.depth);
    }
    std::sort(next.run.begin(), next.run.end(), [](const ListingSortKey& a, const ListingSortKey& b) {
      if (a.group != b.group) return a.group < b.group;
      if (a.head != b.head) return a.head < b.head;
      return a.row < b.row;
    });
    for_each_tie(next.run, [&](std::span<ListingSortKey> tie) {
      if (tie.front().group == kLonger) pending.push_back({tie, next.depth + 8});
    });
  }
}

}  // namespace listing_order_detail

// Fills `keys` with rows 0..rows-1 in listing order: keys[i].row is the row
// at place i. type_of(i) and name_of(i) give row i's keys.
template <typename TypeOf, typename NameOf>
void sort_listing(LargeVector<ListingSortKey>& keys, std::size_t rows, const TypeOf& type_of, const NameOf& name_of) {
  using namespace listing_order_detail;
  constexpr std::size_t kRankedTypes = 16;  // more: the types are compared instead
  std::vector<std::string_view> distinct;
  for (std::size_t i = 0; i < rows; ++i) {
    if (distinct.size() > kRankedTypes) break;
    if (std::find(distinct.begin(), distinct.end(), type_of(i)) == distinct.end()) distinct.push_back(type_of(i));
  }
  const bool ranked = distinct.size() <= kRankedTypes;
  std::sort(distinct.begin(), distinct.end(), std::greater<>());  // DESC
  keys.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto rank = ranked ? std::find(distinct.begin(), distinct.end(), type_of(i)) - distinct.begin() : 0;
    keys[i] = ListingSortKey{head_at(name_of(i), 0), static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(i)};
  }
  if (!ranked) {
    // Many types: each comparison compares them, then the names whole.
    std::sort(keys.begin(), keys.end(), [&](const ListingSortKey& a, const ListingSortKey& b) {
      if (int by_type = type_of(a.row).compare(type_of(b.row)); by_type != 0) return by_type > 0;
      if (a.head != b.head) return a.head < b.head;
      if (int by_name = name_of(a.row).compare(name_of(b.row)); by_name != 0) return by_name < 0;
      return a.row < b.row;
    });
    return;
  }
  std::sort(keys.begin(), keys.end(), by_group_then_head);
  for_each_tie(keys, [&](std::span<ListingSortKey> tie) { order_ties(tie, 8, name_of); });
}

// Moves items[keys[i].row] to place i, for each i, in place: each cycle of
// the order moves its items round once. Uses up `keys` (their rows change).
template <typename Item>
void put_in_listing_order(LargeVector<Item>& items, LargeVector<ListingSortKey>& keys) {
  constexpr std::uint32_t kPlaced = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t first = 0; first < keys.size(); ++first) {
    if (keys[first].row == kPlaced) continue;
    Item held = std::move(items[first]);
    std::size_t at = first;
    for (;;) {
      const std::uint32_t from = keys[at].row;
      keys[at].row = kPlaced;
      if (from == first) {
        items[at] = std::move(held);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

// The keys of listings being sorted: kept for the next one.
inline BufferShelf<LargeVector<ListingSortKey>>& listing_key_shelf() {
  static BufferShelf<LargeVector<ListingSortKey>> shelf;
  return shelf;
}

}  // namespace drive_core::cache
