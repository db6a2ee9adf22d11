// The SQLite side of the cache benchmarks: what the process's connections
// commit, and the bare inserts that stand as the cache's peer.
//
// CommitLog sees every write transaction committed on a connection opened
// after install_commit_log(), with the rows it wrote to the table "nodes", so
// that a benchmark can print how often each side committed and hand the peer
// the grouping our side chose. The hooks run on the connection's own
// thread; the log is guarded, readings may come from any thread.
//
// The peer writes the same pages, one transaction per group of pages as
// given, on SQLite's defaults (rollback journal, synchronous FULL) as the
// cache store does and with the store's page cache, into one of two tables:
//   TwoColumns   nodes (path TEXT PRIMARY KEY, json TEXT) and the cursor
//                table: the least a cache of the same rows can hold;
//   CacheSchema  the cache's own tables and indexes, read from a database
//                the cache store made, with every column bound.
// Each page's cursor goes into the same commit as its rows, as ours does.
// Failures throw std::runtime_error: a benchmark stops on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "sync_counts.hpp"

namespace bench {

// Registers the hooks on every SQLite connection opened from now on in
// this process. Once, before the connections to watch are opened.
void install_commit_log();

// The commits made since its construction, each as the rows it wrote to
// "nodes" (inserted or updated).
class CommitWatch {
 public:
  CommitWatch();
  std::vector<std::uint64_t> node_rows_per_commit() const;
  std::size_t commits() const { return node_rows_per_commit().size(); }

 private:
  std::size_t start_;
};

// The pages per commit of a watched run whose pages held `page_rows` rows
// each: commits that wrote no row are left out. Throws when a commit ends
// inside a page.
std::vector<std::size_t> pages_per_commit(const std::vector<std::uint64_t>& node_rows, std::size_t page_rows);

enum class PeerTable { TwoColumns, CacheSchema };

// One node as the peer binds it: the cache's columns, taken from the
// decoded node before the clock starts.
struct PeerNode {
  std::string path, name, type, json;
  std::optional<std::string> entity_type, entity_id, etag, mime_type, updated_at;
  std::optional<std::int64_t> size;
};
PeerNode peer_node(const drive_core::api::DriveNode& node);

struct PeerPage {
  std::vector<PeerNode> nodes{};
  std::optional<std::string> cursor{};
};

struct PeerWrite {
  double seconds = 0;
  std::size_t commits = 0;
  std::optional<SyncCounts> syncs;
};

// The CREATE statements of the cache's tables "nodes" and "sync_state" and
// of their indexes, read from the cache's database file.
std::vector<std::string> cache_schema_of(const std::filesystem::path& cache_db);

// Writes `pages` into a new database `db_path` (its tables made before the
// clock starts), group after group: groups[i] pages in one transaction.
// `cache_schema` is used for PeerTable::CacheSchema only.
PeerWrite peer_write(const std::filesystem::path& db_path, PeerTable table,
                     const std::vector<std::string>& cache_schema, const std::vector<PeerPage>& pages,
                     const std::vector<std::size_t>& groups);

}  // namespace bench
