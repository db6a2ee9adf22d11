// Offline cache benchmarks, each against a peer measured in the same run:
//  1. applying one change-feed page of 500 nodes (decode the reply, serialise
//     each node, write it) against the same rows inserted by one prepared
//     statement in one transaction into a 2-column table, given the rows
//     already decoded; beside it the floor the cache's own tables set (the
//     same insert into them) and each side's commits and flushes;
//  2. listing the cached children of a folder of 5,000 entries, and whether
//     repeated listings grow the process's memory.
// Ratios are ours / peer's: lower is better.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "cache/child_listing.hpp"
#include "cache/node_table.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "rounds.hpp"
#include "sqlite_peer.hpp"
#include "sync_counts.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using drive_core::api::ChangesResponse;
using drive_core::api::DriveNode;

// Each node gets a four-digit padded name and a path spread over 20 folders (i % 20). Each also
// gets a fresh UUID entity_id and an etag made of the first 16 hex digits of the SHA-256 of its
// index.
std::string change_page_text(int count) {
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    nodes.push_back({{"name", fmt::format("drawing-{:04}.dxf", i)},
                     {"path", fmt::format("Jobs/Kitchen {}/drawing-{:04}.dxf", i % 20, i)},
                     {"type", "file"},
                     {"entity_type", "project_file"},
                     {"entity_id", drive_core::uuid_v4_hyphenated()},
                     {"scope", "company"},
                     {"mime_type", "image/vnd.dxf"},
                     {"size", 10'000 + i},
                     {"etag", drive_core::sha256_hex(std::to_string(i)).substr(0, 16)},
                     {"updated_at", "2026-12-01T10:00:00Z"},
                     {"created_at", "2026-11-01T10:00:00Z"}});
  }
  // Wraps the nodes in the envelope that parse_api_envelope<ChangesResponse> reads in apply_page,
  // with a single page and has_more false.
  return nlohmann::json{{"success", true}, {"data", {{"nodes", nodes}, {"cursor", "c"}, {"has_more", false}}}}.dump();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes the allocator has handed out and not yet taken back.
long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

// stol skips the spaces after "VmRSS:" and stops at " kB"; -1 when the line is absent.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper middle for an even count (200 samples give index 100); the vector is a copy,
  // so sorting leaves the caller's order alone.
  return v[v.size() / 2];
}

// One side of the change-page row, over the rounds.
struct PageSide {
  // One sample per round in each vector, pushed together by add() so that index i is round i
  // everywhere.
  std::vector<double> ms, commits;
  bench::SyncFigures flushes;

  void add(double took, std::size_t commit_count, const std::optional<bench::SyncCounts>& syncs) {
    ms.push_back(took);
    commits.push_back(static_cast<double>(commit_count));
    flushes.add(syncs);
  }
  std::string shown_commits() const { return bench::shown(bench::spread(commits), 0); }
};

// Our path: what the engine does with one change-feed reply.
void apply_page(const fs::path& dir, const std::string& reply, PageSide& ours) {
  // Each round opens a fresh store in its own directory, so every round writes 500 nodes into an
  // empty cache.
  auto store = drive_core::cache::CacheStore::open(dir);
  if (!store) throw std::runtime_error(store.error().chain());
  // Both watches are created before the clock starts and read after the write, so their counts
  // cover the decode and the upsert.
  const bench::CommitWatch commits;
  const bench::SyncWatch syncs;
  auto start = Clock::now();
  // Decoding is inside the timed span for our side, while the peer's rows are decoded once, before
  // any timing.
  auto envelope = drive_core::api::parse_api_envelope<ChangesResponse>(reply);
  auto written = (*store)->nodes().upsert_node_records(envelope->data->nodes);
  double ms = ms_since(start);
  if (!written) throw std::runtime_error(written.error().chain());
  ours.add(ms, commits.commits(), syncs.counted());
}

void change_page_row(const fs::path& root, int runs) {
  const std::string reply = change_page_text(500);
  const auto decoded = drive_core::api::parse_api_envelope<ChangesResponse>(reply);
  // One peer page holds all 500 converted nodes and is reused unchanged by every round and both
  // peer tables.
  std::vector<bench::PeerPage> page(1);
  for (const DriveNode& node : decoded->data->nodes) page[0].nodes.push_back(bench::peer_node(node));
  PageSide ours, two_columns, cache_tables;
  std::vector<std::string> schema;
  for (int i = 0; i < runs; ++i) {
    apply_page(root / fmt::format("ours-{}", i), reply, ours);
    // The schema comes from round 0's database after its first apply, so the cache-tables peer
    // creates the same tables the cache made.
    if (schema.empty()) schema = bench::cache_schema_of(root / "ours-0" / "drive.db");
    // Both peers write into the round's own peer directory under separate file names, so neither
    // peer starts from the other's rows.
    for (auto [side, table, name] : {std::tuple{&two_columns, bench::PeerTable::TwoColumns, "two.db"},
                                     std::tuple{&cache_tables, bench::PeerTable::CacheSchema, "tables.db"}}) {
      const fs::path db = root / fmt::format("peer-{}", i) / name;
      const bench::PeerWrite write = bench::peer_write(db, table, schema, page, {1});
      // Peer time arrives in seconds and is scaled to milliseconds to match ours.
      side->add(write.seconds * 1000, write.commits, write.syncs);
    }
  }
  // Ratios are taken round by round, ours over the two-column insert, and the goal compares their
  // median with 3.
  const bench::Spread ratio = bench::spread(bench::ratios(ours.ms, two_columns.ms));
  fmt::print(
      "change page of 500 nodes: ours {} ms, one prepared insert in one transaction into a 2-column table {} "
      "ms, ratio {} over {} rounds (goal <= 3x: {})\n",
      bench::shown(bench::spread(ours.ms)), bench::shown(bench::spread(two_columns.ms)), bench::shown_ratio(ratio),
      runs, ratio.median <= 3 ? "met" : "MISSED");
  fmt::print(
      "  ours decodes the reply and encodes each row; the peer binds rows decoded before its clock starts; "
      "commits: ours {}, peer {}; flushes: ours {}, peer {}\n",
      ours.shown_commits(), two_columns.shown_commits(), ours.flushes.shown(), two_columns.flushes.shown());
  fmt::print(
      "  floor: the same insert into the cache's own tables (10 columns, 2 indexes) {} ms, {} the 2-column "
      "insert's; ours / that insert {}\n",
      bench::shown(bench::spread(cache_tables.ms)),
      bench::shown_ratio(bench::spread(bench::ratios(cache_tables.ms, two_columns.ms))),
      bench::shown_ratio(bench::spread(bench::ratios(ours.ms, cache_tables.ms))));
  // Flushed so this row appears before the listing section runs.
  std::fflush(stdout);
}

}  // namespace

int main(int, char** argv) {
  bench::count_syncs(argv);
  bench::install_commit_log();
  // A UUID in the directory name keeps concurrent or leftover runs apart.
  const fs::path root = fs::temp_directory_path() / ("cache-bench-" + drive_core::uuid_v4_simple());
  change_page_row(root, 15);

  // 2. Listing a cached folder of 5,000 entries.
  auto store = drive_core::cache::CacheStore::open(root / "listing");
  std::vector<std::pair<std::string, std::string>> folder;
  for (int i = 0; i < 5000; ++i) {
    DriveNode n{.name = fmt::format("photo-{:05}.jpg", i),
                .path = fmt::format("Slabs/photo-{:05}.jpg", i),
                .type = i % 10 == 0 ? "folder" : "file"};
    n.size = i;
    n.etag = drive_core::sha256_hex(n.path).substr(0, 16);
    n.updated_at = "2026-12-01T10:00:00Z";
    folder.emplace_back(n.path, *n.to_json());
  }
  (void)(*store)->nodes().upsert_nodes(folder);
  std::vector<double> listing;
  // Five untimed listings come before the baselines, so first-call costs stay out of both the
  // timings and the memory figures.
  for (int i = 0; i < 5; ++i) {  // warm-up
    (void)(*store)->listing().list_child_nodes("Slabs");
  }
  // Memory baselines are taken after the warm-up and before the 200 timed listings.
  long rss_before = rss_kib();
  long heap_before = heap_in_use_kib();
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    auto nodes = *(*store)->listing().list_child_nodes("Slabs");
    listing.push_back(ms_since(start));
    // Every timed listing must return all 5,000 children; any other count ends the run with status
    // 1.
    if (nodes.size() != 5000) {
      fmt::print("unexpected listing size {}\n", nodes.size());
      return 1;
    }
  }
  long rss_after = rss_kib();
  // 600 more untimed listings make the 800 that the memory line reports.
  for (int i = 0; i < 600; ++i) (void)(*store)->listing().list_child_nodes("Slabs");
  long rss_later = rss_kib();
  long heap_later = heap_in_use_kib();
  fmt::print("list 5,000 cached children (decoded): median {:.2f} ms, max {:.2f} ms (goal < 20 ms)\n", median(listing),
             *std::max_element(listing.begin(), listing.end()));
  fmt::print(
      "  memory over 800 listings: heap in use {} -> {} KiB ({:+} KiB); "
      "RSS {} -> {} -> {} KiB (the allocator keeps freed pages)\n",
      heap_before, heap_later, heap_later - heap_before, rss_before, rss_after, rss_later);
  // The store is reset before remove_all, so the database is closed before its files are deleted.
  store->reset();
  fs::remove_all(root);
  return 0;
}
