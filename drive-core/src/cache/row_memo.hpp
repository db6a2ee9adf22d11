#pragma once
// Rows of the per-request look-ups (a node, a node with its content's
// etag), remembered while the database file is unchanged.
//
// SQLite keeps a file change counter in the database header (a 4-byte
// big-endian integer at offset 24) that every transaction changing the file
// increments, in rollback-journal mode, before it releases its lock. While
// the counter reads the same, a row read under that count is what the
// look-up would read again: no commit has happened since (a commit under
// way has not changed the file's committed state, so answering from before
// it is answering as a reader that came first). Reading the counter is one
// pread without any lock; a look-up through SQLite takes and drops the
// file's locks, checks for a hot journal and a WAL file and reads the
// header: eight system calls. A connection in WAL mode does not keep the
// counter up to date, nor does one in exclusive locking mode (which this
// program never uses): in WAL mode (the header's format bytes say so) the
// memo holds nothing.
//
// At most kMaxRows rows are kept; when full, the memo starts again empty.
// Thread-safe; its lock is its own, never held across other work.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs_util.hpp"
#include "text.hpp"

namespace drive_core::cache {

// One look-up's row: the texts of its columns (none for NULL), none when
// the statement gave no row.
using LookupRow = std::optional<std::vector<std::optional<std::string>>>;

class RowMemo {
 public:
  static constexpr std::size_t kMaxRows = 8192;
  static constexpr int kQueries = 2;  // look-ups are numbered 0 and 1

  // Reads the counter from `database` (opened for reading); an invalid
  // descriptor makes a memo that never has a stamp.
  explicit RowMemo(fs_util::Fd database) : database_(std::move(database)) {}

  // The database's change counter now; none when the header cannot be read
  // or the file is in WAL mode.
  std::optional<std::uint32_t> stamp() const;

  // The row kept for the look-up of `path` under `stamp`, if any.
  std::shared_ptr<const LookupRow> find(int query, std::uint32_t stamp, std::string_view path) const;
  // Keeps a row read while the counter read `stamp` both before and after
  // the read. Rows of another stamp are dropped first.
  void keep(int query, std::uint32_t stamp, std::string_view path, std::shared_ptr<const LookupRow> row);

 private:
  using Rows = std::unordered_map<std::string, std::shared_ptr<const LookupRow>, TextHash, std::equal_to<>>;

  fs_util::Fd database_;
  mutable std::mutex mutex_;
  std::uint32_t stamp_ = 0;
  std::size_t size_ = 0;
  Rows rows_[kQueries];
};

}  // namespace drive_core::cache
