// Offline copies and the change feed against curl on the same fake service
// (HTTPS on 127.0.0.1), each in alternating rounds, at two sizes:
//  1. pinning a folder of N files of 4 KiB (folders of 100 files) into a
//     new cache, against one curl process downloading the same N contents
//     over one connection, then made durable as the cache makes its files
//     (the same groups, the same flushes for the file system);
//  2. the pass that finds nothing to download (the same folder again),
//     warm (the same engine again) and the first after a restart (opening
//     the cache and a new engine, then the pass), against curl fetching the
//     same folder listings without and with its start, and the heap the
//     warm pass holds (bench/pass_row.hpp);
//  3. unpinning the copy made by 1, against rm -r of curl's copy of the
//     same files, with the time of drive reads made meanwhile
//     (bench/unpin_row.hpp); and unpinning the same folder while its pin
//     runs, with the downloads that reach the service after the unpin
//     (bench/unpin_during_pin_row.hpp);
//  4. the change feed: runs of 100 pages of 500 nodes into the cache,
//     against curl fetching the same pages plus a bare SQLite insert of
//     their rows into a 2-column table, committed in the same groups of
//     pages as ours committed them in that round (same journal mode and
//     flushes); and, as the floor our schema sets, the same insert into the
//     cache's own tables (10 columns, two indexes) against the 2-column one.
// Beside each row: the commits and the flushes (fsync, fdatasync, syncfs;
// sync_file_range apart) of each side, counted by bench/sync_counter.cpp.
// Ratios are ours / peer's: lower is better.
//
//   sync_bench [--files N] [--runs N] [--rounds N] [--passes-only 1]
//     --files  the files of the pinned folder (default 10,000)
//     --runs   the change-feed runs of 50,000 nodes (default 1)
//     --rounds alternating rounds per row (default 3)
//     --passes-only 1: of rows 1 to 3, the pass rows (2) alone; each round
//     still pins the folder (untimed) to make the copy they pass over
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "child.hpp"
#include "crypto.hpp"
#include "fs_util.hpp"
#include "fake_cloud.hpp"
#include "pass_row.hpp"
#include "rounds.hpp"
#include "sqlite_peer.hpp"
#include "api/client.hpp"
#include "cache/store.hpp"
#include "sync/engine.hpp"
#include "sync/group_recorder.hpp"
#include "sync_counts.hpp"
#include "unpin_during_pin_row.hpp"
#include "unpin_row.hpp"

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
constexpr int kPassesPerRound = 5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "median s (low-high)" of one side of a row.
std::string shown_seconds(const std::vector<double>& values) { return bench::shown(bench::spread(values), 3) + " s"; }

// "median (low-high)" of counts.
std::string shown_counts(const std::vector<double>& counts) { return bench::shown(bench::spread(counts), 0); }

void print_row(const std::string& what, const std::vector<double>& ours, const std::string& peer_name,
               const std::vector<double>& peer, double goal) {
  const bench::Spread r = bench::spread(bench::ratios(ours, peer));
  fmt::print("{}: ours {}, {} {}, ratio {} over {} rounds (goal <= {}x: {})\n", what, shown_seconds(ours), peer_name,
             shown_seconds(peer), bench::shown_ratio(r), ours.size(), goal, r.median <= goal ? "met" : "MISSED");
  std::fflush(stdout);
}

// Runs a program and waits for it; its output is dropped. Seconds.
double run_program(std::vector<std::string> args) { return bench::run_child(std::move(args)).seconds; }

// A curl config: every request with the session's header, over one
// connection, each reply to its own file (or nowhere).
void write_curl_config(const fs::path& config, const FakeCloud& cloud, const std::vector<std::string>& urls,
                       const std::vector<std::string>& outputs, bool create_dirs = false) {
  std::ofstream out(config);
  if (create_dirs) out << "create-dirs\n";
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
  return FakeCloud::envelope({{"path", folder},
                              {"nodes", nodes},
                              {"page", 1},
                              {"per_page", 100},
                              {"total", nodes.size()},
                              {"has_more", false}});
}

// The pinned folder "Pin": folders d0000... of 100 files of 4 KiB each.
// Every content download that arrives is told to `arrivals`.
void serve_tree(FakeCloud& cloud, int files, const std::shared_ptr<bench::ContentArrivals>& arrivals) {
  auto pages = std::make_shared<std::map<std::string, std::string>>();
  const int folders = (files + kPerFolder - 1) / kPerFolder;
  json top = json::array();
  for (int f = 0; f < folders; ++f) {
    const std::string folder = fmt::format("Pin/d{:04}", f);
    top.push_back(
        {{"name", folder.substr(4)}, {"path", folder}, {"type", "folder"}, {"updated_at", "2026-12-01T10:00:00Z"}});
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
    cloud.on("GET", kDrive + fmt::format("files/e{}/content", i), [content, arrivals](const RecordedRequest&) {
      arrivals->arrived();
      return Reply{.body = *content, .content_type = "application/octet-stream"};
    });
  }
}

// curl's download of file i: "{xx}/{i}.part" under the peer's folder, xx
// spreading the files over 256 folders as the cache's content folder does.
std::string peer_part(int i) { return fmt::format("{:02x}/{}.part", i % 256, i); }

// The durability the cache gives each file it stores, given to curl's
// downloads: in groups of as many files as the cache records at once, the
// contents made durable, each renamed into place, then the names made
// durable, each step the way the file system keeps it (one syncfs for the
// group, or an fsync of every file and of every folder renamed into).
// Seconds.
double settle_like_the_cache(const fs::path& dir, int files) {
  namespace fs_util = drive_core::fs_util;
  const auto start = Clock::now();
  const fs_util::GroupDurability way = fs_util::group_durability(dir);
  const auto must = [](drive_core::Result<void> done) {
    if (!done) throw std::runtime_error("peer flush: " + done.error().chain());
  };
  const int group = static_cast<int>(drive_core::sync::GroupRecorder::kGroupFiles);
  for (int first = 0; first < files; first += group) {
    const int last = std::min(files, first + group);
    if (way == fs_util::GroupDurability::SyncFileSystem) {
      must(fs_util::sync_file_system(dir));
    } else {
      for (int i = first; i < last; ++i) must(fs_util::sync_file(dir / peer_part(i)));
      must(fs_util::sync_folder(dir));
    }
    std::set<fs::path> folders;
    for (int i = first; i < last; ++i) {
      const fs::path part = dir / peer_part(i);
      fs::path done = part;
      done.replace_extension();
      fs::rename(part, done);
      folders.insert(done.parent_path());
    }
    if (way == fs_util::GroupDurability::SyncFileSystem) {
      must(fs_util::sync_file_system(dir));
    } else {
      for (const fs::path& folder : folders) must(fs_util::sync_folder(folder));
    }
  }
  return seconds_since(start);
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

// curl's configs of the pin rows: download.cfg fetches every file of the
// pinned folder, list.cfg lists its folders with each transfer's timings
// written out (bench/pass_row.hpp). Gives the listing requests.
std::size_t write_pin_configs(const FakeCloud& cloud, const fs::path& root, int files) {
  std::vector<std::string> urls, outputs;
  for (int i = 0; i < files; ++i) {
    urls.push_back(cloud.base_url() + kDrive + fmt::format("files/e{}/content", i));
    outputs.push_back((root / "curl-files" / peer_part(i)).string());
  }
  write_curl_config(root / "download.cfg", cloud, urls, outputs, /*create_dirs=*/true);
  std::vector<std::string> list_urls{cloud.base_url() + kDrive + "tree?path=Pin&page=1"};
  for (int f = 0; f * kPerFolder < files; ++f) {
    list_urls.push_back(cloud.base_url() + kDrive + fmt::format("tree?path=Pin%2Fd{:04}&page=1", f));
  }
  write_curl_config(root / "list.cfg", cloud, list_urls, std::vector<std::string>(list_urls.size(), "/dev/null"));
  std::ofstream(root / "list.cfg", std::ios::app) << "write-out = \"" << bench::kTransferTimings << "\"\n";
  return list_urls.size();
}

// curl's copy of the pinned folder, made afresh in root/curl-files: its
// seconds, its flushes added to `syncs`.
double pin_with_curl(const fs::path& root, int files, bench::SyncFigures& syncs) {
  fs::remove_all(root / "curl-files");
  fs::create_directories(root / "curl-files");
  const bench::SyncWatch watch;
  const double downloads = run_program({"curl", "-K", (root / "download.cfg").string()});
  const double seconds = downloads + settle_like_the_cache(root / "curl-files", files);
  syncs.add(watch.counted());
  return seconds;
}

// `passes_only`: the pass rows alone, over a copy each round pins untimed.
void pinning_rows(FakeCloud& cloud, const fs::path& root, int files, int rounds, bool passes_only) {
  auto arrivals = std::make_shared<bench::ContentArrivals>();
  serve_tree(cloud, files, arrivals);
  const std::size_t listing_requests = write_pin_configs(cloud, root, files);
  std::vector<double> pin_ours, pin_curl;
  std::vector<double> pin_commits;
  bench::SyncFigures pin_syncs, pin_curl_syncs;
  bench::PassRow passes(
      "Pin", root / "list.cfg", listing_requests, [&cloud] { cloud.clear_requests(); },
      [&cloud] {
        std::vector<Clock::time_point> arrivals;
        for (const RecordedRequest& request : cloud.requests()) arrivals.push_back(request.received);
        return arrivals;
      });
  bench::UnpinRow unpin("Pin");
  bench::UnpinDuringPinRow unpin_during_pin("Pin", arrivals);
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root / fmt::format("pin-{}", round);
    auto engine = open_engine(cloud, dir);
    {
      const bench::CommitWatch commits;
      const bench::SyncWatch syncs;
      const auto start = Clock::now();
      if (auto pinned = engine->cache_folder("Pin"); !pinned) throw std::runtime_error(pinned.error().chain());
      pin_ours.push_back(seconds_since(start));
      pin_syncs.add(syncs.counted());
      pin_commits.push_back(static_cast<double>(commits.commits()));
    }
    cloud.clear_requests();

    if (passes_only) {
      engine = passes.round(
          std::move(engine), [&] { return open_engine(cloud, dir); }, kPassesPerRound);
      engine.reset();
      fs::remove_all(dir);
      continue;
    }
    pin_curl.push_back(pin_with_curl(root, files, pin_curl_syncs));
    cloud.clear_requests();

    // The passes over the copy just made, warm then after a restart; the
    // unpin row removes the copy through the last engine they opened.
    engine = passes.round(
        std::move(engine), [&] { return open_engine(cloud, dir); }, kPassesPerRound);
    unpin.round(*engine, root / "curl-files", round);
    engine.reset();
    fs::remove_all(dir);

    engine = open_engine(cloud, dir);
    unpin_during_pin.round(*engine, files);
    engine.reset();
    cloud.clear_requests();
    fs::remove_all(dir);
  }
  fs::remove_all(root / "curl-files");
  if (passes_only) {
    passes.print(files, (files + kPerFolder - 1) / kPerFolder, files >= 300'000 ? 1.5 : 1.0,
                 files >= 300'000 ? 2.0 : 1.5);
    return;
  }
  print_row(fmt::format("pin {} files of 4 KiB", files), pin_ours,
            "curl downloading them, made durable as the cache makes its files", pin_curl, 1.5);
  fmt::print(
      "  both sides flush in groups of {} files the way the file system keeps ({}); ours also lists the "
      "folders and records each file in the cache's database. Commits: ours {}; flushes: ours {}, peer {}\n",
      drive_core::sync::GroupRecorder::kGroupFiles,
      drive_core::fs_util::group_durability(root) == drive_core::fs_util::GroupDurability::SyncFileSystem
          ? "a syncfs for the contents, one for the names"
          : "an fsync of every file, then of every folder renamed into",
      shown_counts(pin_commits), pin_syncs.shown(), pin_curl_syncs.shown());
  passes.print(files, (files + kPerFolder - 1) / kPerFolder, files >= 300'000 ? 1.5 : 1.0,
               files >= 300'000 ? 2.0 : 1.5);
  unpin.print(files, 1.5);
  unpin_during_pin.print(files, 3);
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

// One side of the change-feed rows, over the rounds.
struct FeedSide {
  std::vector<double> seconds;
  std::vector<double> commits;
  bench::SyncFigures syncs;

  void add(double took, std::size_t commit_count, const std::optional<bench::SyncCounts>& counted) {
    seconds.push_back(took);
    commits.push_back(static_cast<double>(commit_count));
    syncs.add(counted);
  }
};

// The pages of the feed as the peer writes them, decoded before any clock.
std::vector<bench::PeerPage> peer_pages(const std::vector<std::string>& bodies) {
  std::vector<bench::PeerPage> pages;
  for (const std::string& body : bodies) {
    auto reply = drive_core::api::parse_api_envelope<drive_core::api::ChangesResponse>(body);
    if (!reply || !reply->data) throw std::runtime_error("a change page of the benchmark does not decode");
    bench::PeerPage page{.cursor = reply->data->cursor};
    for (const auto& node : reply->data->nodes) page.nodes.push_back(bench::peer_node(node));
    pages.push_back(std::move(page));
  }
  return pages;
}

void print_feed(int nodes, int runs, const FeedSide& ours, const FeedSide& curl, const FeedSide& two_columns,
                const FeedSide& cache_tables) {
  std::vector<double> peer, floor_peer;
  for (std::size_t i = 0; i < ours.seconds.size(); ++i) {
    peer.push_back(curl.seconds[i] + two_columns.seconds[i]);
    floor_peer.push_back(curl.seconds[i] + cache_tables.seconds[i]);
  }
  print_row(fmt::format("change feed of {} nodes ({} runs of 100 pages)", nodes, runs), ours.seconds,
            "curl fetching the pages + a bare 2-column insert in the same commits", peer, 1.5);
  fmt::print("  commits: ours {}, peer {}; flushes: ours {}, peer {} (curl {})\n", shown_counts(ours.commits),
             shown_counts(two_columns.commits), ours.syncs.shown(), two_columns.syncs.shown(), curl.syncs.shown());
  const bench::Spread floor = bench::spread(bench::ratios(cache_tables.seconds, two_columns.seconds));
  const bench::Spread against_floor = bench::spread(bench::ratios(ours.seconds, floor_peer));
  fmt::print(
      "  floor: the same commits into the cache's own tables (10 columns, 2 indexes) {} against the "
      "2-column insert's {}: {}, flushes {}; ours / (curl + that insert) {}\n",
      shown_seconds(cache_tables.seconds), shown_seconds(two_columns.seconds), bench::shown_ratio(floor),
      cache_tables.syncs.shown(), bench::shown_ratio(against_floor));
  std::fflush(stdout);
}

void feed_rows(FakeCloud& cloud, const fs::path& root, int runs, int rounds) {
  // Page k (from 0) answers the cursor "c{k}" (none for page 0) with the
  // cursor "c{k+1}"; the last page of every run says there is no more.
  const int pages = runs * kPagesPerRun;
  auto bodies = std::make_shared<std::vector<std::string>>();
  for (int k = 0; k < pages; ++k) {
    json nodes = json::array();
    for (int i = k * kPageNodes; i < (k + 1) * kPageNodes; ++i) nodes.push_back(change_node(i));
    bodies->push_back(FakeCloud::envelope(
        {{"nodes", nodes}, {"cursor", fmt::format("c{}", k + 1)}, {"has_more", (k + 1) % kPagesPerRun != 0}}));
  }
  const std::vector<bench::PeerPage> written = peer_pages(*bodies);
  cloud.on("GET", kDrive + "changes", [bodies](const RecordedRequest& request) {
    const std::string cursor = request.query_value("cursor").value_or("c0");
    const std::size_t k = std::stoul(cursor.substr(1));
    if (k >= bodies->size()) return Reply{.status = 404, .body = FakeCloud::failure("no such cursor")};
    return Reply{.body = (*bodies)[k]};
  });
  std::vector<std::string> urls, outputs;
  for (int k = 0; k < pages; ++k) {
    urls.push_back(cloud.base_url() + kDrive +
                   (k == 0 ? "changes?limit=500" : fmt::format("changes?limit=500&cursor=c{}", k)));
    outputs.push_back("/dev/null");
  }
  write_curl_config(root / "changes.cfg", cloud, urls, outputs);

  FeedSide ours, curl, two_columns, cache_tables;
  std::vector<std::string> cache_schema;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root / fmt::format("feed-{}", round);
    auto engine = open_engine(cloud, dir);
    std::vector<std::size_t> groups;
    {
      const bench::CommitWatch commits;
      const bench::SyncWatch syncs;
      const auto start = Clock::now();
      for (int run = 0; run < runs; ++run) {
        if (auto synced = engine->sync_changes(); !synced) throw std::runtime_error(synced.error().chain());
      }
      ours.add(seconds_since(start), commits.commits(), syncs.counted());
      groups = bench::pages_per_commit(commits.node_rows_per_commit(), kPageNodes);
    }
    engine.reset();
    cloud.clear_requests();
    if (cache_schema.empty()) cache_schema = bench::cache_schema_of(dir / "cache" / "drive.db");

    {
      const bench::SyncWatch syncs;
      curl.add(run_program({"curl", "-K", (root / "changes.cfg").string()}), 0, syncs.counted());
    }
    cloud.clear_requests();
    for (auto [side, table, name] : {std::tuple{&two_columns, bench::PeerTable::TwoColumns, "two.db"},
                                     std::tuple{&cache_tables, bench::PeerTable::CacheSchema, "tables.db"}}) {
      const bench::PeerWrite write = bench::peer_write(dir / name, table, cache_schema, written, groups);
      side->add(write.seconds, write.commits, write.syncs);
    }
    fs::remove_all(dir);
  }
  print_feed(pages * kPageNodes, runs, ours, curl, two_columns, cache_tables);
}

}  // namespace

int main(int argc, char** argv) {
  bench::count_syncs(argv);
  bench::install_commit_log();
  int files = 10'000, runs = 1, rounds = 3;
  bool passes_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--files") files = std::stoi(argv[i + 1]);
    if (arg == "--runs") runs = std::stoi(argv[i + 1]);
    if (arg == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (arg == "--passes-only") passes_only = std::stoi(argv[i + 1]) != 0;
  }
  const fs::path root = fs::temp_directory_path() / ("sync-bench-" + drive_core::uuid_v4_simple());
  fs::create_directories(root);
  try {
    FakeCloud cloud(FakeCloud::Scheme::Https);
    if (files > 0) pinning_rows(cloud, root, files, rounds, passes_only);
    if (runs > 0) feed_rows(cloud, root, runs, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  fs::remove_all(root);
  return 0;
}
