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
#include <vector>

#include "rounds.hpp"
#include "sync_counter_layout.hpp"

namespace bench {

// Flushes are the calls that make data durable. A sync_file_range that
// waits for the write-out makes the pages written, not durable (no journal
// commit, no flush of the disk's cache), so it is counted apart, as are
// those that only start a write-out.
struct SyncCounts {
  std::uint64_t flushes = 0;  // fsync, fdatasync, syncfs, sync
  std::uint64_t waits = 0;    // sync_file_range that waits for the write-out
  std::uint64_t starts = 0;   // sync_file_range that only starts it

  SyncCounts operator-(const SyncCounts& o) const { return {flushes - o.flushes, waits - o.waits, starts - o.starts}; }
  SyncCounts operator+(const SyncCounts& o) const { return {flushes + o.flushes, waits + o.waits, starts + o.starts}; }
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
  return SyncCounts{at(SyncCounter::Fsync) + at(SyncCounter::Fdatasync) + at(SyncCounter::Syncfs),
                    at(SyncCounter::RangeWaited), at(SyncCounter::RangeStarted)};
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

// "N", "N (+W sync_file_range waited, +S started)" where there were any,
// or "n/a".
inline std::string shown_syncs(const std::optional<SyncCounts>& counts) {
  if (!counts) return "n/a";
  std::string text = std::to_string(counts->flushes);
  if (counts->waits > 0 || counts->starts > 0) {
    text += " (+" + std::to_string(counts->waits) + " sync_file_range waited, +" + std::to_string(counts->starts) +
            " started)";
  }
  return text;
}

// The counts of one side over the rounds of a row, shown as medians with
// their spread.
class SyncFigures {
 public:
  void add(const std::optional<SyncCounts>& counts) {
    if (!counts) {
      counted_ = false;
      return;
    }
    flushes_.push_back(static_cast<double>(counts->flushes));
    waits_.push_back(static_cast<double>(counts->waits));
    starts_.push_back(static_cast<double>(counts->starts));
  }
  // "median (low-high)" of the flushes, the sync_file_range calls beside
  // them where there were any; "n/a" when a round was not counted.
  std::string shown() const {
    if (!counted_ || flushes_.empty()) return "n/a";
    std::string text = bench::shown(spread(flushes_), 0);
    if (spread(waits_).high > 0 || spread(starts_).high > 0) {
      text += " (+" + bench::shown(spread(waits_), 0) + " sync_file_range waited, +" +
              bench::shown(spread(starts_), 0) + " started)";
    }
    return text;
  }

 private:
  bool counted_ = true;
  std::vector<double> flushes_, waits_, starts_;
};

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
