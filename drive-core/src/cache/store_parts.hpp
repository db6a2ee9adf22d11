#pragma once
// The inside of CacheStore (cache/store.hpp), shared by the files that
// implement it: one cache's parts, and what the store knows of damage.
// Not for use outside the store.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "cache/child_listing.hpp"
#include "cache/connection.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/damaged_cache.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"

namespace drive_core::cache {

// One cache's parts, in the order they are made and, backwards, let go.
struct CacheStore::Parts {
  Parts(std::uint64_t number, std::filesystem::path content_dir, fs_util::Fd content_folder, sqlite3* db,
        fs_util::Fd database_file, StoreConnection::DamageReport report)
      : generation(number),
        folder(std::move(content_dir), std::move(content_folder)),
        connection(db, std::move(report)),
        nodes(connection),
        lookups(connection, std::move(database_file)),
        listing(connection),
        pins(connection),
        records(folder, connection) {}

  const std::uint64_t generation;
  ContentFolder folder;  // also lent to records
  // Made before every holder of statements: closed after they are finalised.
  StoreConnection connection;
  NodeTable nodes;
  NodeLookups lookups;
  ChildListing listing;
  PinTable pins;
  ContentRecords records;
};

// What the store knows of damage, under `mutex` (held for no wait but the
// mark's own write).
struct CacheStore::DamageState {
  std::mutex mutex;
  DamageReport report;
  // What the statement that met the damage said, for the log.
  std::string reason;
  // The things to tell so far, and how many of them have been told.
  std::uint64_t news = 0;
  std::uint64_t told = 0;
};

}  // namespace drive_core::cache
