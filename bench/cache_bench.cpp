// Offline cache benchmarks, each against a peer measured in the same run:
//  1. applying one change-feed page of 500 nodes (decode the reply, serialise
//     each node, write it) against the same rows inserted by one prepared
//     statement in one transaction;
//  2. listing the cached children of a folder of 5,000 entries, and whether
//     repeated listings grow the process's memory.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using drive_core::api::ChangesResponse;
using drive_core::api::DriveNode;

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
  return nlohmann::json{{"success", true}, {"data", {{"nodes", nodes}, {"cursor", "c"}, {"has_more", false}}}}
      .dump();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes the allocator has handed out and not yet taken back.
long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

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
  return v[v.size() / 2];
}

// Our path: what the engine does with one change-feed reply.
double apply_page(const fs::path& dir, const std::string& reply) {
  auto store = drive_core::cache::CacheStore::open(dir);
  if (!store) throw std::runtime_error(store.error().chain());
  auto start = Clock::now();
  auto envelope = drive_core::api::parse_api_envelope<ChangesResponse>(reply);
  auto written = (*store)->upsert_node_records(envelope->data->nodes);
  double ms = ms_since(start);
  if (!written) throw std::runtime_error(written.error().chain());
  return ms;
}

// The peer: the same rows by one prepared statement in one transaction.
double raw_insert(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& rows) {
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir / "raw.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE nodes (path TEXT PRIMARY KEY, json TEXT NOT NULL)", nullptr, nullptr, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO nodes (path, json) VALUES (?1, ?2)", -1, &stmt, nullptr);
  for (const auto& [path, json] : rows) {
    sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("cache-bench-" + drive_core::uuid_v4_simple());
  const int runs = 15;

  // 1. One change-feed page of 500 nodes.
  const std::string reply = change_page_text(500);
  std::vector<std::pair<std::string, std::string>> rows;
  const auto decoded = drive_core::api::parse_api_envelope<ChangesResponse>(reply);
  for (const DriveNode& node : decoded->data->nodes) rows.emplace_back(node.path, *node.to_json());
  std::vector<double> ours, peer;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(apply_page(root / fmt::format("ours-{}", i), reply));
    peer.push_back(raw_insert(root / fmt::format("peer-{}", i), rows));
  }
  double ours_ms = median(ours), peer_ms = median(peer);
  fmt::print("change page of 500 nodes: ours {:.2f} ms, one prepared insert in one transaction {:.2f} ms, "
             "ratio {:.2f}x (goal <= 3x)\n",
             ours_ms, peer_ms, ours_ms / peer_ms);

  // 2. Listing a cached folder of 5,000 entries.
  auto store = drive_core::cache::CacheStore::open(root / "listing");
  std::vector<std::pair<std::string, std::string>> folder;
  for (int i = 0; i < 5000; ++i) {
    DriveNode n{.name = fmt::format("photo-{:05}.jpg", i), .path = fmt::format("Slabs/photo-{:05}.jpg", i),
                .type = i % 10 == 0 ? "folder" : "file"};
    n.size = i;
    n.etag = drive_core::sha256_hex(n.path).substr(0, 16);
    n.updated_at = "2026-12-01T10:00:00Z";
    folder.emplace_back(n.path, *n.to_json());
  }
  (void)(*store)->upsert_nodes(folder);
  std::vector<double> listing;
  for (int i = 0; i < 5; ++i) {  // warm-up
    (void)(*store)->list_child_nodes("Slabs");
  }
  long rss_before = rss_kib();
  long heap_before = heap_in_use_kib();
  for (int i = 0; i < 200; ++i) {
    auto start = Clock::now();
    auto nodes = *(*store)->list_child_nodes("Slabs");
    listing.push_back(ms_since(start));
    if (nodes.size() != 5000) {
      fmt::print("unexpected listing size {}\n", nodes.size());
      return 1;
    }
  }
  long rss_after = rss_kib();
  for (int i = 0; i < 600; ++i) (void)(*store)->list_child_nodes("Slabs");
  long rss_later = rss_kib();
  long heap_later = heap_in_use_kib();
  fmt::print("list 5,000 cached children (decoded): median {:.2f} ms, max {:.2f} ms (goal < 20 ms)\n",
             median(listing), *std::max_element(listing.begin(), listing.end()));
  fmt::print("  memory over 800 listings: heap in use {} -> {} KiB ({:+} KiB); "
             "RSS {} -> {} -> {} KiB (the allocator keeps freed pages)\n",
             heap_before, heap_later, heap_later - heap_before, rss_before, rss_after, rss_later);
  store->reset();
  fs::remove_all(root);
  return 0;
}
