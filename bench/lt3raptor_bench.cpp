// Job connector benchmark: full runs over LT3Raptor databases of 200 and
// 2,000 jobs (3 drawing pages and 2 photos each) against a local service
// that links every job and takes every file. Prints the time of each run,
// their ratio (10 means linear), each run's CPU time and peak RSS, and, as
// the peer measured in the same rounds, curl uploading the same files.
// The service answers at once (no Nagle delay on its socket), so the wall
// times measure the client side; CPU time is printed beside them.
//
//   lt3raptor_bench [rounds]   the benchmark (3 alternating rounds)
//   lt3raptor_bench run ...    one connector run (a child, for its own RSS)

#include <httplib.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "rounds.hpp"
#include "lt3raptor/connector.hpp"
#include "lt3raptor/database.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace drive_core;

extern char** environ;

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
    elements.push_back({{"type", "Line"}, {"edgeStyle", e % 3},
                        {"start", {{"x", job + e}, {"y", p * 10.5}}},
                        {"end", {{"x", job + e + 55.3}, {"y", p * 10.5 + 20.1}}}});
  }
  elements.push_back({{"type", "Arc"}, {"origin", {{"x", 0}, {"y", 0}}}, {"start", {{"x", 30}, {"y", 0}}},
                      {"end", {{"x", 0}, {"y", 30}}}});
  elements.push_back({{"type", "Text"}, {"origin", {{"x", 5}, {"y", 5}}}, {"text", "Sink " + std::to_string(job)},
                      {"height", 2}});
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
    if (parent.empty()) sqlite3_bind_null(st, 3); else sqlite3_bind_text(st, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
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

// One connector run; prints files sent.
int run_child(const fs::path& root, const fs::path& database, const std::string& base_url) {
  connectors::ConnectorWorld env;
  env.paths = Paths::under(root);
  env.check_api_url = [](std::string_view url) -> Result<std::string> { return std::string(url); };
  env.unix_now = [] { return kNow; };
  lt3raptor::LT3RaptorConnector connector(base_url, "bench-token", "bench", database, env);
  auto counts = connector.sync();
  if (!counts) {
    std::fprintf(stderr, "run failed: %s\n", counts.error().chain().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(counts->files_sent));
  return 0;
}

struct Measured {
  double seconds;      // wall time
  double cpu_seconds;  // user + system time of the child
  long max_rss_kb;
};

Measured spawn_measured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss};
}

// Peer: curl sending the same photos and drawings as an install's run,
// as the same kind of multipart requests, on one connection, in one process.
void write_curl_config(const fs::path& config, const fs::path& install, int jobs, const std::string& base) {
  std::ofstream cfg(config);
  bool first = true;
  for (const auto& entry : fs::recursive_directory_iterator(install)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jpg") continue;
    if (!first) cfg << "next\n";
    first = false;
    cfg << "url = \"" << base << "/companies/bench/lt3raptor/file\"\n"
        << "silent\noutput = \"/dev/null\"\n"
        << "form = \"job_id=x\"\nform = \"key=photo:x\"\n"
        << "form = \"file=@" << entry.path().string() << "\"\n";
  }
  for (int j = 0; j < jobs * 3; ++j) {
    cfg << "next\nurl = \"" << base << "/companies/bench/lt3raptor/file\"\nsilent\noutput = \"/dev/null\"\n"
        << "form = \"job_id=x\"\nform = \"key=page:x\"\nform = \"file=0 SECTION ...;filename=p.dxf\"\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "run") return run_child(argv[2], argv[3], argv[4]);
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;

  // The service: links every job, takes every file (bodies are read whole
  // by the server library and dropped).
  httplib::Server server;
  // Without it the answer's second write waits for the client's delayed
  // ACK on every reused connection (tens of milliseconds per request).
  server.set_tcp_nodelay(true);
  std::atomic<long> files{0};
  server.Post("/api/v1/companies/bench/lt3raptor/sync", [](const httplib::Request& req, httplib::Response& res) {
    json matched = json::array();
    const json body = json::parse(req.body);
    for (const json& job : body["jobs"]) matched.push_back({{"id", job["id"]}});
    res.set_content(json{{"success", true}, {"data", {{"matched", matched}}}}.dump(), "application/json");
  });
  server.Post("/api/v1/companies/bench/lt3raptor/file", [&](const httplib::Request&, httplib::Response& res) {
    ++files;
    res.set_content(R"({"success":true})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";

  const fs::path root = fs::temp_directory_path() / ("lt3-bench-" + uuid_v4_simple());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const int sizes[2] = {200, 2000};
  struct Row {
    std::vector<double> seconds, cpu, rss_mb, peer_seconds, peer_cpu;
  } rows[2];
  // Rounds alternate between the connector and curl at each size, on a
  // fresh install each time (a second run would find nothing new).
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      const fs::path folder = root / std::to_string(sizes[i]);
      Install in = make_install(folder, sizes[i]);
      files = 0;
      const Measured ours = spawn_measured({self, "run", folder.string(), in.database.string(), base});
      const long sent = files.load();
      const fs::path config = root / "curl.cfg";
      write_curl_config(config, folder, sizes[i], base);
      files = 0;
      const Measured peer = spawn_measured({"curl", "-K", config.string()});
      std::printf("round %d, %4d jobs: connector %.2f s (CPU %.2f s, RSS %.1f MB, %ld files), "
                  "curl %.2f s (CPU %.2f s, %ld requests)\n",
                  round + 1, sizes[i], ours.seconds, ours.cpu_seconds, ours.max_rss_kb / 1024.0, sent,
                  peer.seconds, peer.cpu_seconds, files.load());
      std::fflush(stdout);
      rows[i].seconds.push_back(ours.seconds);
      rows[i].cpu.push_back(ours.cpu_seconds);
      rows[i].rss_mb.push_back(ours.max_rss_kb / 1024.0);
      rows[i].peer_seconds.push_back(peer.seconds);
      rows[i].peer_cpu.push_back(peer.cpu_seconds);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }
  for (int i = 0; i < 2; ++i) {
    const Row& r = rows[i];
    std::printf("lt3raptor full run, %d jobs (%.0f MB of photos), median (lowest-highest) of %d rounds: "
                "connector %s s, CPU %s s, peak RSS %s MB; curl uploading the same files %s s, CPU %s s; "
                "time ratio %sx, CPU ratio %sx\n",
                sizes[i], sizes[i] * 2.0 * kPhotoBytes / 1e6, rounds, bench::shown(bench::spread(r.seconds)).c_str(),
                bench::shown(bench::spread(r.cpu)).c_str(), bench::shown(bench::spread(r.rss_mb), 1).c_str(),
                bench::shown(bench::spread(r.peer_seconds)).c_str(), bench::shown(bench::spread(r.peer_cpu)).c_str(),
                bench::shown(bench::spread(bench::ratios(r.seconds, r.peer_seconds))).c_str(),
                bench::shown(bench::spread(bench::ratios(r.cpu, r.peer_cpu))).c_str());
  }
  std::printf("time 2,000 / 200 jobs: %s (10 is linear); peak RSS 2,000 / 200 jobs: %s\n",
              bench::shown(bench::spread(bench::ratios(rows[1].seconds, rows[0].seconds))).c_str(),
              bench::shown(bench::spread(bench::ratios(rows[1].rss_mb, rows[0].rss_mb))).c_str());

  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
