// Opens arbitrary bytes as an SQLite database in memory and runs the page
// check over it: it must end, with success or an error, whatever the bytes
// say (cycles, shared pages, trees deeper than SQLite allows, pages past
// the end), and leave no transaction open.
//
// Input: the database file's bytes (the seeds are small real databases).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "sqlite/page_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 0;
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(size));
  std::memcpy(bytes, data, size);
  const int rc = sqlite3_deserialize(db, "main", bytes, static_cast<sqlite3_int64>(size),
                                     static_cast<sqlite3_int64>(size),
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc == SQLITE_OK) {
    (void)drive_core::sqlite::check_tree_pages(db);
    check(sqlite3_get_autocommit(db) != 0, "the check ends its transaction");
  }
  sqlite3_close(db);
  return 0;
}
