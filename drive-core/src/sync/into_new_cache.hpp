#pragma once
// A write into the offline cache that met damage the store then set aside
// (cache/store.hpp) is made once more: the new, empty cache that took the
// damaged one's place takes what the damaged one could not. Blocking as the
// write; any thread.

#include <cstdint>

#include "cache/store.hpp"
#include "error.hpp"

namespace drive_core::sync {

// Runs `write` (any callable giving a Result), and once more when it failed
// with kind DamagedDatabase and the store is on another cache since.
template <typename Write>
auto into_new_cache(cache::CacheStore& cache, Write&& write) -> decltype(write()) {
  const std::uint64_t cache_in_use = cache.generation();
  auto written = write();
  if (!written && written.error().has(ErrorKind::DamagedDatabase) && cache.generation() != cache_in_use) {
    written = write();
  }
  return written;
}

}  // namespace drive_core::sync
