// Counts the flushes a process asks of the kernel, so that a benchmark can
// print them beside its times: loaded with LD_PRELOAD, it stands in front of
// the C library's fsync, fdatasync, syncfs, sync and sync_file_range, adds
// one to a counter and makes the same system call.
//
// The counters live in the file named by BENCH_SYNC_COUNTER, mapped shared:
// every process that names the same file adds to the same counters (forked
// workers, threads and children that keep the environment included), and a
// reader maps the file and takes the difference around the work it
// measures (bench/sync_counts.hpp, bench_syncs in bench/common.sh). Without
// the variable, or when the file cannot be mapped, nothing is counted and
// the calls only pass on.
//
// Layout: kSyncCounters little-endian 64-bit counters, in the order of
// SyncCounter below. Atomic adds on the mapping: processes never lose a
// count to each other.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sync_counter_layout.hpp"

namespace {

std::uint64_t* counters = nullptr;

// Runs when the library is loaded, before the program's main: one mapping
// for the process's life, inherited by forked children.
__attribute__((constructor)) void map_counters() {
  const char* file = std::getenv(bench::kSyncCounterVariable);
  if (file == nullptr || *file == '\0') return;
  const int fd = ::open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Grows the file to its size when this process is the first; shrinks nothing.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size < static_cast<off_t>(bench::kSyncCounterBytes)) {
    (void)::ftruncate(fd, static_cast<off_t>(bench::kSyncCounterBytes));
  }
  void* mapped = ::mmap(nullptr, bench::kSyncCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped != MAP_FAILED) counters = static_cast<std::uint64_t*>(mapped);
}

void count(bench::SyncCounter which) {
  if (counters != nullptr) __atomic_fetch_add(&counters[static_cast<int>(which)], 1, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

// Present so that a program can tell that the counter is loaded.
__attribute__((visibility("default"))) int bench_sync_counter_loaded = 1;

__attribute__((visibility("default"))) int fsync(int fd) {
  count(bench::SyncCounter::Fsync);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  count(bench::SyncCounter::Fdatasync);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

__attribute__((visibility("default"))) int syncfs(int fd) {
  count(bench::SyncCounter::Syncfs);
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

__attribute__((visibility("default"))) void sync() {
  count(bench::SyncCounter::Syncfs);
  (void)::syscall(SYS_sync);
}

// A call that waits for the write-out (SYNC_FILE_RANGE_WAIT_AFTER, 4) and
// one that only starts it are counted apart.
__attribute__((visibility("default"))) int sync_file_range(int fd, off_t offset, off_t bytes, unsigned int flags) {
  count((flags & 4u) != 0 ? bench::SyncCounter::RangeWaited : bench::SyncCounter::RangeStarted);
  return static_cast<int>(::syscall(SYS_sync_file_range, fd, offset, bytes, flags));
}

}  // extern "C"
