// Opens an offline cache in a process of its own, for the tests of what a
// second process, or a process killed with its cache open, does to a
// cache: cache_open_run CACHE_DIR [--killed]. Prints "opened" and closes
// the store (exit code 0), or prints the error's kind and chain (exit code
// 3 for kind InUse, 1 for any other). With --killed the process kills
// itself (SIGKILL) with the store open, as a crash would end it. Exit code
// 2 for wrong arguments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "cache/store.hpp"

int main(int argc, char** argv) {
  using namespace drive_core;
  const bool killed = argc == 3 && std::string_view(argv[2]) == "--killed";
  if (argc != 2 && !killed) {
    std::fprintf(stderr, "usage: cache_open_run CACHE_DIR [--killed]\n");
    return 2;
  }
  auto store = cache::CacheStore::open(argv[1]);
  if (!store) {
    std::printf("%s: %s\n", std::string(kind_name(store.error().kind())).c_str(), store.error().chain().c_str());
    return store.error().kind() == ErrorKind::InUse ? 3 : 1;
  }
  std::printf("opened\n");
  std::fflush(stdout);
  if (killed) ::kill(::getpid(), SIGKILL);
  return 0;
}
