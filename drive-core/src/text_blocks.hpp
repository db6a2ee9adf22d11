#pragma once
// Texts copied into a few large blocks that never move, so that a view of a
// kept text stays valid while more are added and until the TextBlocks goes.
// A scan of a pinned tree keeps the paths of 100,000 files and the few
// texts each one's download needs; a string (or a record of eleven) per file
// would cost an allocation each, and the pages of all of them at once.
//
// Not thread-safe: one thread keeps texts at a time. Views of kept texts may
// be read on any thread the keeping thread hands them to. Movable (the
// blocks stay where they are).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace drive_core {

class TextBlocks {
 public:
  // Blocks this large come from the heap as usual (below glibc's mapping
  // threshold), so that a later scan reuses their pages.
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  TextBlocks() = default;
  TextBlocks(TextBlocks&&) noexcept = default;
  TextBlocks& operator=(TextBlocks&&) noexcept = default;

  // A copy of `text` that lives as long as this. A text longer than a block
  // gets a block of its own.
  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > room_) {
      const std::size_t bytes = std::max(text.size(), kBlockBytes);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      next_ = blocks_.back().get();
      room_ = bytes;
    }
    char* const at = next_;
    std::memcpy(at, text.data(), text.size());
    next_ += text.size();
    room_ -= text.size();
    return {at, text.size()};
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace drive_core
