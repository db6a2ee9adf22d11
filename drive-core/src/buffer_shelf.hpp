#pragma once
// A few large buffers kept for reuse. A buffer of a few MiB that is freed
// and allocated again for every request costs a page fault per 4 KiB page:
// glibc maps blocks that large fresh, or trims them off the top of its
// heaps when they are freed. Work that needs one per request (a large
// folder's listing and its answer) takes it from a shelf and gives it back.
//
// A shelf keeps at most kKept buffers, each of at most kMaxKeptBytes of
// capacity; others are freed as usual. Thread-safe.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace drive_core {

template <typename Buffer>
class BufferShelf {
 public:
  static constexpr std::size_t kKept = 2;
  static constexpr std::size_t kMaxKeptBytes = 16 * 1024 * 1024;

  // Room for the kept buffers from the start: giving one back allocates
  // nothing (it may run in a destructor).
  BufferShelf() { kept_.reserve(kKept); }

  // An empty buffer, with the capacity of one given back earlier if any.
  Buffer take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return Buffer();
    Buffer buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }

  void give_back(Buffer&& buffer) {
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptBytes) return;
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> kept_;
};

// The stored texts of a folder listing (cache::CacheStore, api::NodeListing).
inline BufferShelf<std::vector<char>>& listing_text_shelf() {
  static BufferShelf<std::vector<char>> shelf;
  return shelf;
}

// Large answers: a folder listing's multistatus document.
inline BufferShelf<std::string>& answer_shelf() {
  static BufferShelf<std::string> shelf;
  return shelf;
}

}  // namespace drive_core
