// The flushes counted by bench/sync_counter.cpp, read by a benchmark around
// the work it measures. A benchmark calls count_syncs() first thing in main:
// the program then runs again with the counter loaded (LD_PRELOAD) and a
// counter file of its own, which its children (curl, a connector run) share,
// so that each side's flushes are the difference of two readings around it.
// Header only; the readings are plain loads of a shared mapping.
//
// Where the counter cannot be loaded (a sanitizer build, the library not
// beside the program) nothing is counted and every reading is absent: the
// benchmark prints "n/a" instead of a count it does not have.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "sync_counter_layout.hpp"

namespace bench {

struct SyncCounts {
  std::uint64_t flushes = 0;     // fsync, fdatasync, syncfs, sync, sync_file_range that waits
  std::uint64_t write_outs = 0;  // sync_file_range that only starts the write-out

  SyncCounts operator-(const SyncCounts& before) const {
    return {flushes - before.flushes, write_outs - before.write_outs};
  }
};

namespace sync_counts_detail {

inline const std::uint64_t* mapped() {
  static const std::uint64_t* counters = []() -> const std::uint64_t* {
    if (dlsym(RTLD_DEFAULT, "bench_sync_counter_loaded") == nullptr) return nullptr;
    const char* file = std::getenv(kSyncCounterVariable);
    if (file == nullptr) return nullptr;
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* at = ::mmap(nullptr, kSyncCounterBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<const std::uint64_t*>(at);
  }();
  return counters;
}

inline std::uint64_t load(int i) { return __atomic_load_n(&mapped()[i], __ATOMIC_RELAXED); }

}  // namespace sync_counts_detail

// The counts so far of every process sharing this program's counter file;
// none when nothing is counted.
inline std::optional<SyncCounts> sync_counts_now() {
  using namespace sync_counts_detail;
  if (mapped() == nullptr) return std::nullopt;
  const auto at = [](SyncCounter c) { return load(static_cast<int>(c)); };
  return SyncCounts{at(SyncCounter::Fsync) + at(SyncCounter::Fdatasync) + at(SyncCounter::Syncfs) +
                        at(SyncCounter::RangeWaited),
                    at(SyncCounter::RangeStarted)};
}

// Counts the flushes of whatever runs between its construction and
// counted(): none when nothing is counted.
class SyncWatch {
 public:
  SyncWatch() : start_(sync_counts_now()) {}
  std::optional<SyncCounts> counted() const {
    const std::optional<SyncCounts> now = sync_counts_now();
    if (!now || !start_) return std::nullopt;
    return *now - *start_;
  }

 private:
  std::optional<SyncCounts> start_;
};

// "N" flushes, "N (+M write-outs started)", or "n/a".
inline std::string shown_syncs(const std::optional<SyncCounts>& counts) {
  if (!counts) return "n/a";
  std::string text = std::to_string(counts->flushes);
  if (counts->write_outs > 0) text += " (+" + std::to_string(counts->write_outs) + " write-outs started)";
  return text;
}

// Runs this program again with the counter loaded, unless it already is or
// cannot be. Returns only when the program goes on in this process. The
// counter file is removed when the program (the one run again) ends.
inline void count_syncs(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)argv;  // the sanitizer's runtime must be the first library loaded
#else
  if (dlsym(RTLD_DEFAULT, "bench_sync_counter_loaded") != nullptr) {
    static const std::string owned = std::getenv("BENCH_SYNC_COUNTER_OWNED") ? std::getenv(kSyncCounterVariable) : "";
    if (!owned.empty()) {
      unsetenv("BENCH_SYNC_COUNTER_OWNED");  // children leave it alone
      std::atexit([] { ::unlink(owned.c_str()); });
    }
    return;
  }
  if (std::getenv("BENCH_SYNC_COUNTER_TRIED") != nullptr) return;  // the library did not load
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path library = self.parent_path() / "libbench_sync_counter.so";
  if (ec || !fs::exists(library)) return;
  std::string file = (fs::temp_directory_path() / "bench-syncs-XXXXXX").string();
  const int fd = ::mkstemp(file.data());
  if (fd < 0) return;
  ::close(fd);
  const char* preload = std::getenv("LD_PRELOAD");
  const std::string preloaded = library.string() + (preload ? " " + std::string(preload) : "");
  setenv("LD_PRELOAD", preloaded.c_str(), 1);
  setenv(kSyncCounterVariable, file.c_str(), 1);
  setenv("BENCH_SYNC_COUNTER_OWNED", "1", 1);
  setenv("BENCH_SYNC_COUNTER_TRIED", "1", 1);
  std::fflush(stdout);
  ::execv(self.c_str(), argv);
  ::unlink(file.c_str());  // exec failed: go on uncounted
#endif
}

}  // namespace bench
