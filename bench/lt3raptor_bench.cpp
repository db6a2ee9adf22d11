// Job connector benchmark: full runs over LT3Raptor databases of 200 and
// 2,000 jobs (3 drawing pages and 2 photos each) against a local service
// that links every job and takes every file. Prints the time of each run,
// their ratio (10 means linear), each run's CPU time and peak RSS, and, as
// the peer measured in the same rounds, curl sending the same requests:
// the connector's job batches (the JSON bodies the service received from
// it in that round) and its files (the same photos, and the drawings it
// made, byte for byte), in the same order, over one connection.
// The service answers at once (no Nagle delay on its socket), so the wall
// times measure the client side; CPU time is printed beside them, and the
// flushes of each side (the connector writes its state file durably; curl
// writes nothing).
// Ratios are ours / curl's: lower is better.
//
//   lt3raptor_bench [rounds [jobs...]]   the benchmark (3 alternating rounds; 200 and 2,000 jobs)
//   lt3raptor_bench run ...              one connector run (a child, for its own RSS)

#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "crypto.hpp"
#include "rounds.hpp"
#include "sync_counts.hpp"
#include "lt3raptor/connector.hpp"
#include "lt3raptor/database.hpp"
#include "lt3raptor/run_plan.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace drive_core;

namespace {

constexpr std::size_t kPhotoBytes = 96 * 1024;
constexpr std::int64_t kNow = 1'700'000'000;

struct Install {
  fs::path root;
  Paths paths;
  fs::path database;
};

json page(int job, int p) {
  json elements = json::array();
  for (int e = 0; e < 12; ++e) {
    elements.push_back({{"type", "Line"},
                        {"edgeStyle", e % 3},
                        {"start", {{"x", job + e}, {"y", p * 10.5}}},
                        {"end", {{"x", job + e + 55.3}, {"y", p * 10.5 + 20.1}}}});
  }
  elements.push_back({{"type", "Arc"},
                      {"origin", {{"x", 0}, {"y", 0}}},
                      {"start", {{"x", 30}, {"y", 0}}},
                      {"end", {{"x", 0}, {"y", 30}}}});
  elements.push_back(
      {{"type", "Text"}, {"origin", {{"x", 5}, {"y", 5}}}, {"text", "Sink " + std::to_string(job)}, {"height", 2}});
  return {{"elements", elements}};
}

Install make_install(const fs::path& root, int jobs) {
  Install in{root, Paths::under(root), {}};
  const fs::path package = in.paths.packages_root / "Packages" / "c9769af5-82f6-477d-bba2-6c296de89f6c_bench";
  in.database = package / "LocalState" / "Database" / "raptor.v5.db";
  fs::create_directories(in.database.parent_path());
  fs::create_directories(package / "LocalState" / "Store" / "photos");
  fs::create_directories(*in.paths.home);
  sqlite3* db = nullptr;
  sqlite3_open(in.database.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE entity (id TEXT, type_id INTEGER, parent_id TEXT, name TEXT, attributes TEXT, "
               "updated_at INTEGER); CREATE INDEX entity_parent ON entity(parent_id, type_id); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO entity VALUES (?1, ?2, ?3, ?4, ?5, ?6)", -1, &st, nullptr);
  auto insert = [&](const std::string& id, int type, const std::string& parent, const std::string& attrs,
                    std::int64_t at) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, type);
    if (parent.empty()) sqlite3_bind_null(st, 3);
    else sqlite3_bind_text(st, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, ("Job " + id).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, attrs.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 6, at);
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  const std::int64_t start = lt3raptor::initial_cursor(kNow);
  std::string photo(kPhotoBytes, 'p');
  for (int j = 0; j < jobs; ++j) {
    const std::string id = "job-" + std::to_string(j);
    json sequence = json::array();
    for (int p = 0; p < 3; ++p) {
      const std::string pid = id + "-page-" + std::to_string(p);
      sequence.push_back(pid);
      insert(pid, 401, id, page(j, p).dump(), start + 1 + j);
    }
    for (int d = 0; d < 2; ++d) {
      const std::string did = id + "-doc-" + std::to_string(d);
      insert(did, 405, id, json{{"index", d}}.dump(), start + 1 + j);
      std::snprintf(photo.data(), 32, "%s", did.c_str());  // distinct bytes per photo
      std::ofstream(package / "LocalState" / "Store" / "photos" / (did + ".jpg"), std::ios::binary) << photo;
    }
    insert(id, 400, "", json{{"reference", "R" + id}, {"areaSize", 12345.6}, {"documentSequence", sequence}}.dump(),
           start + 1 + j);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return in;
}

// One connector run; prints the files sent and its peak RSS in kB.
int run_child(const fs::path& root, const fs::path& database, const std::string& base_url) {
  lt3raptor::LT3RaptorConnector connector(base_url, "bench-token", "bench", database,
                                          connectors::ConnectorWorld{.paths = Paths::under(root)}, [] { return kNow; });
  auto counts = connector.sync();
  if (!counts) {
    std::fprintf(stderr, "run failed: %s\n", counts.error().chain().c_str());
    return 1;
  }
  std::printf("%llu %ld\n", static_cast<unsigned long long>(counts->files_sent), bench::peak_rss_kib());
  return 0;
}

// A request the service received from the connector, to be sent again by
// curl: a job batch (its JSON body) or a file (its form fields; a photo's
// bytes are the install's file, a drawing's are kept).
struct Received {
  bool is_file = false;
  std::string body{};  // a batch's JSON, or a drawing's bytes
  std::string job_id{}, key{}, filename{}, content_type{};
};

class ReceivedLog {
 public:
  void add(Received r) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(r));
  }
  std::vector<Received> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }
  std::size_t files() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [](const Received& r) { return r.is_file; }));
  }

 private:
  std::mutex mutex_;
  std::vector<Received> log_;
};

// `text` with a backslash before each double quote and backslash: a value
// inside a quoted curl config string, or a name inside curl's own quotes
// of a form field's file name.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Peer: curl sending the requests the service received from the connector,
// in their order, on one connection, in one process: with the same headers
// (no "Expect: 100-continue", as our HTTP client), batches as the same JSON
// bodies, files as the same multipart forms with the same bytes.
void write_curl_config(const fs::path& config, const fs::path& scratch, const fs::path& photos,
                       const std::vector<Received>& received, const std::string& base) {
  fs::create_directories(scratch);
  std::ofstream cfg(config);
  for (std::size_t i = 0; i < received.size(); ++i) {
    const Received& r = received[i];
    if (i > 0) cfg << "next\n";
    cfg << "silent\noutput = \"/dev/null\"\nheader = \"Authorization: Bearer bench-token\"\n"
        << "header = \"Accept: application/json\"\nheader = \"Expect:\"\n";
    if (!r.is_file) {
      const fs::path body = scratch / ("batch-" + std::to_string(i) + ".json");
      std::ofstream(body, std::ios::binary) << r.body;
      cfg << "url = \"" << base << "/companies/bench/lt3raptor/sync\"\n"
          << "header = \"Content-Type: application/json\"\ndata-binary = \"@" << body.string() << "\"\n";
      continue;
    }
    fs::path bytes;
    if (r.key.starts_with("photo:")) {
      bytes = photos / (r.key.substr(6) + ".jpg");
    } else {
      bytes = scratch / ("file-" + std::to_string(i));
      std::ofstream(bytes, std::ios::binary) << r.body;
    }
    cfg << "url = \"" << base << "/companies/bench/lt3raptor/file\"\n"
        << "form-string = \"job_id=" << escaped(r.job_id) << "\"\nform-string = \"key=" << escaped(r.key) << "\"\n"
        << "form = \"" << escaped("file=@" + bytes.string() + ";filename=\"" + escaped(r.filename) + "\"")
        << (r.content_type.empty() ? "" : ";type=" + r.content_type) << "\"\n";
  }
}

// The service: links every job, takes every file, and logs what it got.
// Bodies are read whole by the server library.
void serve(httplib::Server& server, ReceivedLog& log) {
  // Without it the answer's second write waits for the client's delayed
  // ACK on every reused connection (tens of milliseconds per request).
  server.set_tcp_nodelay(true);
  server.Post("/api/v1/companies/bench/lt3raptor/sync", [&log](const httplib::Request& req, httplib::Response& res) {
    json matched = json::array();
    const json body = json::parse(req.body);
    for (const json& job : body["jobs"]) matched.push_back({{"id", job["id"]}});
    log.add(Received{.body = req.body});
    res.set_content(json{{"success", true}, {"data", {{"matched", matched}}}}.dump(), "application/json");
  });
  server.Post("/api/v1/companies/bench/lt3raptor/file", [&log](const httplib::Request& req, httplib::Response& res) {
    const httplib::MultipartFormData file = req.get_file_value("file");
    Received r{.is_file = true,
               .job_id = req.get_file_value("job_id").content,
               .key = req.get_file_value("key").content,
               .filename = file.filename,
               .content_type = file.content_type};
    if (!r.key.starts_with("photo:")) r.body = file.content;
    log.add(std::move(r));
    res.set_content(R"({"success":true})", "application/json");
  });
}

// The figures of one size over the rounds.
struct Row {
  std::vector<double> seconds, cpu, rss_mb, peer_seconds, peer_cpu;
  bench::SyncFigures syncs, peer_syncs;
};

void print_row(int jobs, int rounds, const Row& r) {
  std::printf(
      "lt3raptor full run, %d jobs (%.0f MB of photos), median (lowest-highest) of %d rounds: "
      "connector %s s, CPU %s s, peak RSS %s MB; curl sending the same requests %s s, CPU %s s; "
      "time ratio %s, CPU ratio %s; flushes: connector %s, curl %s\n",
      jobs, jobs * 2.0 * kPhotoBytes / 1e6, rounds, bench::shown(bench::spread(r.seconds)).c_str(),
      bench::shown(bench::spread(r.cpu)).c_str(), bench::shown(bench::spread(r.rss_mb), 1).c_str(),
      bench::shown(bench::spread(r.peer_seconds)).c_str(), bench::shown(bench::spread(r.peer_cpu)).c_str(),
      bench::shown_ratio(bench::spread(bench::ratios(r.seconds, r.peer_seconds))).c_str(),
      bench::shown_ratio(bench::spread(bench::ratios(r.cpu, r.peer_cpu))).c_str(), r.syncs.shown().c_str(),
      r.peer_syncs.shown().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "run") return run_child(argv[2], argv[3], argv[4]);
  bench::count_syncs(argv);
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {200, 2000};

  httplib::Server server;
  ReceivedLog received;
  serve(server, received);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";

  const fs::path root = fs::temp_directory_path() / ("lt3-bench-" + uuid_v4_simple());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<Row> rows(sizes.size());
  // Rounds alternate between the connector and curl at each size, on a
  // fresh install each time (a second run would find nothing new).
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const fs::path folder = root / std::to_string(sizes[i]);
      Install in = make_install(folder, sizes[i]);
      (void)received.take();
      const bench::SyncWatch ours_syncs;
      const bench::ChildRun ours = bench::run_child({self, "run", folder.string(), in.database.string(), base});
      const std::optional<bench::SyncCounts> ours_flushes = ours_syncs.counted();
      long sent = 0, peak_kib = 0;
      std::sscanf(ours.out.c_str(), "%ld %ld", &sent, &peak_kib);
      const std::vector<Received> requests = received.take();
      const fs::path config = root / "curl.cfg";
      const fs::path photos = in.database.parent_path().parent_path() / "Store" / "photos";
      write_curl_config(config, root / "sent", photos, requests, base);
      const bench::SyncWatch peer_syncs;
      const bench::ChildRun peer = bench::run_child({"curl", "-K", config.string()});
      const std::optional<bench::SyncCounts> peer_flushes = peer_syncs.counted();
      const std::size_t peer_files = received.files();
      if (peer_files != static_cast<std::size_t>(sent) || received.take().size() != requests.size()) {
        std::fprintf(stderr, "curl sent %zu files, the connector %ld\n", peer_files, sent);
        return 1;
      }
      std::printf(
          "round %d, %4d jobs: connector %.2f s (CPU %.2f s, RSS %.1f MB, %ld files), "
          "curl %.2f s (CPU %.2f s, %zu requests)\n",
          round + 1, sizes[i], ours.seconds, ours.cpu_seconds, peak_kib / 1024.0, sent, peer.seconds, peer.cpu_seconds,
          requests.size());
      std::fflush(stdout);
      Row& r = rows[i];
      r.seconds.push_back(ours.seconds);
      r.cpu.push_back(ours.cpu_seconds);
      r.rss_mb.push_back(peak_kib / 1024.0);
      r.peer_seconds.push_back(peer.seconds);
      r.peer_cpu.push_back(peer.cpu_seconds);
      r.syncs.add(ours_flushes);
      r.peer_syncs.add(peer_flushes);
      std::error_code ec;
      fs::remove_all(folder, ec);
      fs::remove_all(root / "sent", ec);
    }
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) print_row(sizes[i], rounds, rows[i]);
  if (sizes.size() == 2) {
    std::printf("time %d / %d jobs: %s (%.0f is linear); peak RSS %d / %d jobs: %s\n", sizes[1], sizes[0],
                bench::shown(bench::spread(bench::ratios(rows[1].seconds, rows[0].seconds))).c_str(),
                static_cast<double>(sizes[1]) / sizes[0], sizes[1], sizes[0],
                bench::shown(bench::spread(bench::ratios(rows[1].rss_mb, rows[0].rss_mb))).c_str());
  }

  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
