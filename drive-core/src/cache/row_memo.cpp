/*
 * Keeps look-up rows by query number and path, valid only under the change-counter stamp they were
 * kept with; find() answers only for that stamp, and keep() starts afresh on a new stamp or when
 * full.
 */
#include "cache/row_memo.hpp"

#include "fs_util.hpp"

namespace drive_core::cache {

std::optional<std::uint32_t> RowMemo::stamp() const {
  if (!database_.valid()) return std::nullopt;
  // Header bytes 18 and 19: the write and read format versions, 1 for a
  // rollback journal, 2 for WAL. Bytes 24 to 27: the change counter.
  unsigned char header[10];
  const Result<std::size_t> n =
      fs_util::read_some_at(database_.get(), reinterpret_cast<char*>(header), sizeof header, 18);
  // header[0] and header[1] are bytes 18 and 19; any value but 1, such as WAL's 2, gives no stamp.
  if (!n || *n != sizeof header || header[0] != 1 || header[1] != 1) return std::nullopt;
  // Bytes 24 to 27 are read big-endian: 00 00 01 02 gives 258.
  return static_cast<std::uint32_t>(header[6]) << 24 | static_cast<std::uint32_t>(header[7]) << 16 |
         static_cast<std::uint32_t>(header[8]) << 8 | static_cast<std::uint32_t>(header[9]);
}

std::shared_ptr<const LookupRow> RowMemo::find(int query, std::uint32_t stamp, std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (stamp != stamp_) return nullptr;
  const Rows& rows = rows_[query];
  auto found = rows.find(path);
  return found == rows.end() ? nullptr : found->second;
}

void RowMemo::keep(int query, std::uint32_t stamp, std::string_view path, std::shared_ptr<const LookupRow> row) {
  std::lock_guard lock(mutex_);
  if (stamp != stamp_ || size_ >= kMaxRows) {
    for (Rows& rows : rows_) rows.clear();
    stamp_ = stamp;
    size_ = 0;
  }
  auto [at, added] = rows_[query].insert_or_assign(std::string(path), std::move(row));
  // Replacing a path that is already kept does not grow size_.
  if (added) ++size_;
}

}  // namespace drive_core::cache
