// The C++ heap a stretch of a benchmark holds at its peak: the program's
// operator new and delete (bench/heap_count.cpp, linked into the benchmarks
// that read it) count the bytes of every block while a HeapWatch is alive,
// and nothing otherwise, so that the timed work beside it pays one relaxed
// load per allocation. Blocks made before the watch and freed during it
// count against it, so the peak is at most what the stretch held (a lower
// bound where the stretch frees what came before). malloc() called
// directly (SQLite, libcurl, OpenSSL) is not counted.
//
// One watch at a time, on any thread; every thread's blocks count.
#pragma once

#include <cstdint>

namespace bench {

class HeapWatch {
 public:
  HeapWatch();
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  // The most the blocks made since the watch began, less those freed, came
  // to at any moment.
  std::int64_t peak_bytes() const;
};

}  // namespace bench
