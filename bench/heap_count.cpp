// The counting operator new and delete behind bench/heap_count.hpp: every
// form of them goes to malloc and free, and while a watch is alive adds or
// takes the block's usable size (malloc_usable_size) from a running total
// whose highest value is kept.
#include "heap_count.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Only HeapWatch's constructor and destructor set this flag. Because it is read relaxed and per
// block, a block made while it was off but freed while it is on is subtracted from held.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> held{0};
std::atomic<std::int64_t> peak{0};

void counted_in(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed)) return;
  // The usable size can exceed the request, so the count follows what the allocator handed out
  // rather than what the caller asked for.
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = held.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t highest = peak.load(std::memory_order_relaxed);
  // On failure, compare_exchange_weak reloads highest, so the loop stops once peak is at least
  // now, whether another thread raised it or this store succeeded; spurious failures just retry.
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
}

void counted_out(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed)) return;
  held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

void* allocate(std::size_t bytes) {
  // malloc(0) may return null, which would then throw as out of memory; asking for one byte avoids
  // that.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) throw std::bad_alloc();
  counted_in(block);
  return block;
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment, e.g. 100 bytes at 64 becomes
  // (100 + 63) / 64 * 64 = 128.
  void* block = std::aligned_alloc(align, (bytes + align - 1) / align * align);
  if (block == nullptr) throw std::bad_alloc();
  counted_in(block);
  return block;
}

void release(void* block) {
  counted_out(block);
  std::free(block);
}

}  // namespace

namespace bench {

// Zeroing before switching counting on makes each watch start from nothing; all watches share
// these globals.
HeapWatch::HeapWatch() {
  held.store(0);
  peak.store(0);
  counting.store(true);
}

HeapWatch::~HeapWatch() { counting.store(false); }

std::int64_t HeapWatch::peak_bytes() const { return peak.load(); }

}  // namespace bench

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
// The nothrow form turns allocate's bad_alloc into a null return.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void* operator new(std::size_t bytes, std::align_val_t alignment) { return allocate_aligned(bytes, alignment); }
void* operator new[](std::size_t bytes, std::align_val_t alignment) { return allocate_aligned(bytes, alignment); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
// Aligned blocks come from aligned_alloc, which free accepts, so every delete form can share
// release.
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
