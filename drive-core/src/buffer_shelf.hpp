#pragma once
// A few large buffers kept for reuse. A buffer of a few MiB that is freed
// and allocated again for every request costs a page fault per 4 KiB page:
// glibc maps blocks that large fresh, or trims them off the top of its
// heaps when they are freed. Work that needs one per request (a large
// folder's listing and its answer) takes it from a shelf and gives it back.
//
// A shelf keeps at most kKept buffers, each of at most kMaxKeptBytes of
// capacity (bytes: elements times their size); others are freed as usual. Thread-safe.

#include <sys/mman.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace drive_core {

// An allocator that maps large blocks straight from the kernel and gives
// them straight back. glibc would serve them from the heap of whichever
// thread asked (raising its mapping threshold once one such block is
// freed) and keep their pages there after they are freed: with a pool of
// threads each building large listings in turn, every thread's heap would
// keep one listing's worth of memory for good. Blocks below kMappedBytes
// come from the heap as usual.
template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t kMappedBytes = 256 * 1024;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: conversion between element types

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t(alignof(T))));
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      ::operator delete(block, bytes, std::align_val_t(alignof(T)));
    } else {
      ::munmap(block, bytes);
    }
  }
  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose large blocks are mapped: see MappedAllocator.
template <typename T>
using LargeVector = std::vector<T, MappedAllocator<T>>;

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
    if (buffer.capacity() == 0 || buffer.capacity() > kMaxKeptBytes / sizeof(typename Buffer::value_type)) return;
    buffer.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> kept_;
};

// A buffer taken from a shelf for one scope and given back when it ends.
template <typename Buffer>
class BorrowedBuffer {
 public:
  explicit BorrowedBuffer(BufferShelf<Buffer>& shelf) : shelf_(shelf), buffer_(shelf.take()) {}
  ~BorrowedBuffer() { shelf_.give_back(std::move(buffer_)); }
  BorrowedBuffer(const BorrowedBuffer&) = delete;
  BorrowedBuffer& operator=(const BorrowedBuffer&) = delete;

  Buffer& operator*() { return buffer_; }
  Buffer* operator->() { return &buffer_; }

 private:
  BufferShelf<Buffer>& shelf_;
  Buffer buffer_;
};

// The stored texts of a folder listing (cache::CacheStore, api::NodeListing).
inline BufferShelf<LargeVector<char>>& listing_text_shelf() {
  static BufferShelf<LargeVector<char>> shelf;
  return shelf;
}

// Large answers: a folder listing's multistatus document.
inline BufferShelf<std::string>& answer_shelf() {
  static BufferShelf<std::string> shelf;
  return shelf;
}

}  // namespace drive_core
