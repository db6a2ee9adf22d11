#pragma once
// The changed slabs of a run, from the moment they are read until their
// batch goes out, kept in a temporary file of ours instead of in memory: a
// first run over a large stock finds every slab changed, and holding all
// their records at once would make the run's memory grow with the stock.
// Memory holds one offset per slab and one batch at a time.
//
// The file is an OwnedTempFile "{near}.tmp-{hex}" (mode 0600, locked while
// in use) beside the state file, deleted when the holder goes; one that a
// crash leaves behind is swept with the state file's other leftovers
// (connectors/state_file.hpp). Blocking; not thread-safe.
// Errors: kind Io, the file system's message.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "fs_util.hpp"

namespace drive_core::taglio {

struct PendingSlab {
  std::string code;
  std::string hash;
  std::string record_text;  // the record's JSON text, as sent
  std::optional<std::filesystem::path> photo_folder;
  bool operator==(const PendingSlab&) const = default;
};

class PendingSlabs {
 public:
  // A new, empty file beside `near`; its folder must exist.
  static Result<PendingSlabs> create(const std::filesystem::path& near);

  Result<void> add(const PendingSlab& slab);
  std::size_t size() const { return ends_.size(); }
  // The slabs [begin, end) in the order they were added; end <= size().
  Result<std::vector<PendingSlab>> read(std::size_t begin, std::size_t end);

 private:
  explicit PendingSlabs(fs_util::OwnedTempFile file) : file_(std::move(file)) {}
  Result<void> flush();

  fs_util::OwnedTempFile file_;
  std::string buffer_;  // added but not yet written
  std::uint64_t written_ = 0;
  std::vector<std::uint64_t> ends_;  // where each slab ends in the file
};

}  // namespace drive_core::taglio
