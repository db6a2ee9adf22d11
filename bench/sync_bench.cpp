// Offline copies and the change feed against curl on the same fake service
// (HTTPS on 127.0.0.1), each in alternating rounds, at two sizes:
//  1. pinning a folder of N files of 4 KiB (folders of 100 files) into a
//     new cache, against one curl process downloading the same N contents
//     over one connection;
//  2. the pass that finds nothing to download (the same folder again),
//     against curl fetching the same folder listings;
//  3. the change feed: runs of 100 pages of 500 nodes into the cache,
//     against curl fetching the same pages plus a bare SQLite insert of
//     their rows (one prepared statement, one transaction per page).
//
//   sync_bench [--files N] [--runs N] [--rounds N]
//     --files  the files of the pinned folder (default 10,000)
//     --runs   the change-feed runs of 50,000 nodes (default 1)
//     --rounds alternating rounds per row (default 3)
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "sync/engine.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using drive_core::testing::FakeCloud;
using drive_core::testing::RecordedRequest;
using drive_core::testing::Reply;
using json = nlohmann::json;

const std::string kToken = "bench-token";
const std::string kDrive = "/companies/c1/drive/";
constexpr int kPerFolder = 100;
constexpr int kPageNodes = 500;
constexpr int kPagesPerRun = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// "median m s (low-high)" of one side of a row.
std::string shown(const Spread& s) { return fmt::format("{:.3f} s ({:.3f}-{:.3f})", s.median, s.low, s.high); }

void print_row(const std::string& what, const std::vector<double>& ours, const std::string& peer_name,
               const std::vector<double>& peer, double goal) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer[i]);
  const Spread r = spread(ratios);
  fmt::print("{}: ours {}, {} {}, ratio {:.2f}x ({:.2f}-{:.2f}) over {} rounds (goal <= {}x)\n", what,
             shown(spread(ours)), peer_name, shown(spread(peer)), r.median, r.low, r.high, ours.size(), goal);
  std::fflush(stdout);
}

// Runs a program and waits for it; its output goes nowhere. Seconds.
double run_program(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return took;
}

// A curl config: every request with the session's header, over one
// connection, each reply to its own file (or nowhere).
void write_curl_config(const fs::path& config, const FakeCloud& cloud, const std::vector<std::string>& urls,
                       const std::vector<std::string>& outputs) {
  std::ofstream out(config);
  out << "silent\nfail\ncacert = \"" << cloud.ca_file().string() << "\"\n"
      << "header = \"Authorization: Bearer " << kToken << "\"\n";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    out << "url = \"" << urls[i] << "\"\noutput = \"" << outputs[i] << "\"\n";
  }
}

std::string file_path(int i) { return fmt::format("Pin/d{:04}/file-{:06}.dxf", i / kPerFolder, i); }

json file_node(int i) {
  const std::string path = file_path(i);
  return {{"name", path.substr(path.rfind('/') + 1)},
          {"path", path},
          {"type", "file"},
          {"entity_type", "project_file"},
          {"entity_id", fmt::format("e{}", i)},
          {"mime_type", "image/vnd.dxf"},
          {"size", 4096},
          {"etag", fmt::format("v1-{}", i)},
          {"updated_at", "2026-12-01T10:00:00Z"}};
}

std::string tree_page(const std::string& folder, const json& nodes) {
  return FakeCloud::envelope(
      {{"path", folder}, {"nodes", nodes}, {"page", 1}, {"per_page", 100}, {"total", nodes.size()}, {"has_more", false}});
}

// The pinned folder "Pin": folders d0000... of 100 files of 4 KiB each.
void serve_tree(FakeCloud& cloud, int files) {
  auto pages = std::make_shared<std::map<std::string, std::string>>();
  const int folders = (files + kPerFolder - 1) / kPerFolder;
  json top = json::array();
  for (int f = 0; f < folders; ++f) {
    const std::string folder = fmt::format("Pin/d{:04}", f);
    top.push_back({{"name", folder.substr(4)}, {"path", folder}, {"type", "folder"}, {"updated_at", "2026-12-01T10:00:00Z"}});
    json nodes = json::array();
    for (int i = f * kPerFolder; i < std::min(files, (f + 1) * kPerFolder); ++i) nodes.push_back(file_node(i));
    (*pages)[folder] = tree_page(folder, nodes);
  }
  (*pages)["Pin"] = tree_page("Pin", top);
  cloud.on("GET", kDrive + "tree", [pages](const RecordedRequest& request) {
    auto page = pages->find(request.query_value("path").value_or(""));
    if (page == pages->end()) return Reply{.status = 404, .body = FakeCloud::failure("no such folder")};
    return Reply{.body = page->second};
  });
  auto content = std::make_shared<const std::string>(4096, 'c');
  for (int i = 0; i < files; ++i) {
    cloud.on("GET", kDrive + fmt::format("files/e{}/content", i), [content](const RecordedRequest&) {
      return Reply{.body = *content, .content_type = "application/octet-stream"};
    });
  }
}

std::shared_ptr<drive_core::sync::DriveEngine> open_engine(const FakeCloud& cloud, const fs::path& dir) {
  auto store = drive_core::cache::CacheStore::open(dir / "cache");
  if (!store) throw std::runtime_error(store.error().chain());
  fs::create_directories(dir / "tmp");
  drive_core::http::Settings settings;
  settings.ca_file = cloud.ca_file();
  auto api = std::make_shared<drive_core::api::ApiClient>(cloud.base_url(), kToken, "c1", settings);
  drive_core::sync::EngineOptions options;
  options.temp_dir = dir / "tmp";
  return drive_core::sync::DriveEngine::create(api, *store, options);
}

void pinning_rows(FakeCloud& cloud, const fs::path& root, int files, int rounds) {
  serve_tree(cloud, files);
  std::vector<std::string> urls, outputs;
  for (int i = 0; i < files; ++i) {
    urls.push_back(cloud.base_url() + kDrive + fmt::format("files/e{}/content", i));
    outputs.push_back((root / "curl-files" / std::to_string(i)).string());
  }
  write_curl_config(root / "download.cfg", cloud, urls, outputs);
  std::vector<std::string> list_urls{cloud.base_url() + kDrive + "tree?path=Pin&page=1"};
  for (int f = 0; f * kPerFolder < files; ++f) {
    list_urls.push_back(cloud.base_url() + kDrive + fmt::format("tree?path=Pin%2Fd{:04}&page=1", f));
  }
  write_curl_config(root / "list.cfg", cloud, list_urls, std::vector<std::string>(list_urls.size(), "/dev/null"));

  std::vector<double> pin_ours, pin_curl, pass_ours, pass_curl;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root / fmt::format("pin-{}", round);
    auto engine = open_engine(cloud, dir);
    auto start = Clock::now();
    if (auto pinned = engine->cache_folder("Pin"); !pinned) throw std::runtime_error(pinned.error().chain());
    pin_ours.push_back(seconds_since(start));
    cloud.clear_requests();

    fs::remove_all(root / "curl-files");
    fs::create_directories(root / "curl-files");
    pin_curl.push_back(run_program({"curl", "-K", (root / "download.cfg").string()}));
    cloud.clear_requests();

    // The pass that finds nothing to download, alternating with curl's
    // listings, over the copy just made.
    for (int pass = 0; pass < 2; ++pass) {
      start = Clock::now();
      if (auto passed = engine->cache_folder("Pin"); !passed) throw std::runtime_error(passed.error().chain());
      pass_ours.push_back(seconds_since(start));
      pass_curl.push_back(run_program({"curl", "-K", (root / "list.cfg").string()}));
      cloud.clear_requests();
    }
    engine.reset();
    fs::remove_all(dir);
  }
  fs::remove_all(root / "curl-files");
  print_row(fmt::format("pin {} files of 4 KiB", files), pin_ours, "curl downloading them", pin_curl, 2);
  print_row(fmt::format("pass finding nothing to download, {} files in {} folders", files,
                        (files + kPerFolder - 1) / kPerFolder),
            pass_ours, "curl listing the folders", pass_curl, 2);
}

json change_node(int i) {
  return {{"name", fmt::format("drawing-{:06}.dxf", i)},
          {"path", fmt::format("Jobs/Kitchen {}/drawing-{:06}.dxf", i % 200, i)},
          {"type", "file"},
          {"entity_type", "project_file"},
          {"entity_id", drive_core::sha256_hex(std::to_string(i)).substr(0, 32)},
          {"scope", "company"},
          {"mime_type", "image/vnd.dxf"},
          {"size", 10'000 + i},
          {"etag", drive_core::sha256_hex(std::to_string(i)).substr(0, 16)},
          {"updated_at", "2026-12-01T10:00:00Z"},
          {"created_at", "2026-11-01T10:00:00Z"}};
}

// A bare insert of every page's rows, one transaction per page, into a
// table that grows as the cache's does.
double bare_insert(const fs::path& db_path, const std::vector<std::vector<std::pair<std::string, std::string>>>& pages) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE nodes (path TEXT PRIMARY KEY, json TEXT NOT NULL)", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  const auto start = Clock::now();
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO nodes (path, json) VALUES (?1, ?2)", -1, &stmt, nullptr);
  for (const auto& rows : pages) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const auto& [path, text] : rows) {
      sqlite3_bind_text(stmt, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(stmt);
  const double took = seconds_since(start);
  sqlite3_close(db);
  return took;
}

void feed_rows(FakeCloud& cloud, const fs::path& root, int runs, int rounds) {
  // Page k (from 0) answers the cursor "c{k}" (none for page 0) with the
  // cursor "c{k+1}"; the last page of every run says there is no more.
  const int pages = runs * kPagesPerRun;
  auto bodies = std::make_shared<std::vector<std::string>>();
  std::vector<std::vector<std::pair<std::string, std::string>>> rows(pages);
  for (int k = 0; k < pages; ++k) {
    json nodes = json::array();
    for (int i = k * kPageNodes; i < (k + 1) * kPageNodes; ++i) {
      nodes.push_back(change_node(i));
      rows[k].emplace_back(nodes.back()["path"], nodes.back().dump());
    }
    bodies->push_back(FakeCloud::envelope(
        {{"nodes", nodes}, {"cursor", fmt::format("c{}", k + 1)}, {"has_more", (k + 1) % kPagesPerRun != 0}}));
  }
  cloud.on("GET", kDrive + "changes", [bodies](const RecordedRequest& request) {
    const std::string cursor = request.query_value("cursor").value_or("c0");
    const std::size_t k = std::stoul(cursor.substr(1));
    if (k >= bodies->size()) return Reply{.status = 404, .body = FakeCloud::failure("no such cursor")};
    return Reply{.body = (*bodies)[k]};
  });
  std::vector<std::string> urls, outputs;
  for (int k = 0; k < pages; ++k) {
    urls.push_back(cloud.base_url() + kDrive + (k == 0 ? "changes?limit=500" : fmt::format("changes?limit=500&cursor=c{}", k)));
    outputs.push_back("/dev/null");
  }
  write_curl_config(root / "changes.cfg", cloud, urls, outputs);

  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root / fmt::format("feed-{}", round);
    auto engine = open_engine(cloud, dir);
    const auto start = Clock::now();
    for (int run = 0; run < runs; ++run) {
      if (auto synced = engine->sync_changes(); !synced) throw std::runtime_error(synced.error().chain());
    }
    ours.push_back(seconds_since(start));
    engine.reset();
    cloud.clear_requests();

    const double fetched = run_program({"curl", "-K", (root / "changes.cfg").string()});
    cloud.clear_requests();
    peer.push_back(fetched + bare_insert(dir / "bare.db", rows));
    fs::remove_all(dir);
  }
  print_row(fmt::format("change feed of {} nodes ({} runs of 100 pages)", pages * kPageNodes, runs), ours,
            "curl fetching the pages + a bare SQLite insert", peer, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10'000, runs = 1, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--files") files = std::stoi(argv[i + 1]);
    if (arg == "--runs") runs = std::stoi(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
  }
  const fs::path root = fs::temp_directory_path() / ("sync-bench-" + drive_core::uuid_v4_simple());
  fs::create_directories(root);
  try {
    FakeCloud cloud(FakeCloud::Scheme::Https);
    if (files > 0) pinning_rows(cloud, root, files, rounds);
    if (runs > 0) feed_rows(cloud, root, runs, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
