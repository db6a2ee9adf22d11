// Slab Inventory benchmark: a first run over a stock of slabs of
// dbo.Magazzino (20,000, a shop's size today, and 100,000 and 200,000),
// served by the fake TDS server to the real FreeTDS ODBC driver, against the
// fake cloud service over HTTPS, which asks for the photos of 200 slabs
// (5 MB each). Every slab is new, so all of them go out in batches of 200
// and the state file is written whole after each batch.
//
// The peer, measured in the same process on the same servers: a bare ODBC
// program (same driver, same statement, every cell fetched) plus curl
// uploading the same 200 photos as the same multipart requests, in one
// process over one connection.
//
// Printed per round and, per size, as medians with their spread (lowest and
// highest): the run's time and peak RSS (the run is a child process, so the
// fake servers here are not counted), the peer's time and peak RSS, their
// ratio and the goals (RSS under 64 MB; time at most 1.5x at 20,000 slabs
// and 2x above). Connector and peer alternate within each round.
//
//   slab_bench [rounds [slabs...]]   the benchmark (3 rounds; 20,000, 100,000, 200,000)
//   slab_bench run ...               one connector run (a child)
//   slab_bench fetch ...             the bare ODBC fetch (a child)

#include <spawn.h>
#include <sql.h>
#include <sqlext.h>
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
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "fake_tds_server.hpp"
#include "slab_statement_columns.hpp"
#include "sqlserver/driver_settings.hpp"
#include "taglio/connector.hpp"
#include "taglio/query.hpp"

namespace fs = std::filesystem;
using namespace drive_core;
using testing::FakeCloud;
using testing::FakeTdsServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TdsReply;
using testing::TdsResult;
using testing::TdsType;
using testing::TdsValue;

extern char** environ;

namespace {

constexpr int kPhotos = 200;
constexpr std::size_t kPhotoBytes = 5'000'000;
constexpr long kRssGoalKb = 64 * 1024;
double time_goal(int slabs) { return slabs <= 20'000 ? 1.5 : 2.0; }
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

std::string code_of(int i) { return fmt::format("L{:05}", i); }

// A stock of slabs with every column filled, as a shop's database holds it.
TdsResult slab_rows(const fs::path& photos, int slabs) {
  TdsResult result{testing::inventory_columns(), {}};
  result.rows.reserve(slabs);
  for (int i = 0; i < slabs; ++i) {
    const std::string code = code_of(i);
    result.rows.push_back({
        code, fmt::format("MAT{:03}", i % 37), std::to_string(i % 5), std::to_string(i % 11),
        fmt::format("{}", 20 + (i % 3) * 10), fmt::format("{}", 3000 + i % 400), fmt::format("{}", 1500 + i % 300),
        fmt::format("{}", 2800 + i % 400), fmt::format("{}", 1400 + i % 300), std::to_string(i % 4),
        "Disponibile in magazzino", i % 9 == 0 ? "1" : "0", fmt::format("B{:05}", i / 3),
        fmt::format("LOT-2024-{:04}", i % 1000), "Marmi Apuani S.r.l.", fmt::format("R{:02}-{:02}", i % 40, i % 17),
        "Deposito Nord", i % 7 == 0 ? TdsValue("Bordo scheggiato sul lato corto, da verificare") : std::nullopt,
        fmt::format("{}.{}", 80 + i % 70, i % 100), fmt::format("{}.5", 900 + i % 500), "2024-03-01 08:15:00",
        fmt::format("2024-11-{:02} 17:{:02}:00", 1 + i % 28, i % 60), (photos / (code + ".JPG")).string()});
  }
  return result;
}

std::string connection_string(const FakeTdsServer& tds) {
  return fmt::format("Server=127.0.0.1,{};Database=DBGestag;User ID={};Password={};Encrypt=false;TrustServerCertificate=true", tds.port(), kUser,
                     kPassword);
}

// ---- children --------------------------------------------------------------

// The peak RSS of this process image, printed on stdout for the parent.
// Not getrusage: Linux carries the spawning process's peak over exec into
// ru_maxrss, and that would be the fake servers' memory.
int report_peak_rss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      std::printf("%ld\n", std::atol(line.c_str() + 6));
      return 0;
    }
  }
  return 1;
}

int run_child(const fs::path& root, const std::string& base_url, const fs::path& ca_file, const std::string& connection,
              int slabs) {
  connectors::ConnectorWorld world{.paths = Paths::under(root), .ca_file = ca_file};
  taglio::TaglioConnector connector(base_url, "bench-token", "bench", connection, world);
  auto counts = connector.sync();
  if (!counts) {
    std::fprintf(stderr, "run failed: %s\n", counts.error().chain().c_str());
    return 1;
  }
  if (counts->slabs != static_cast<std::uint64_t>(slabs) || counts->sent != static_cast<std::uint64_t>(slabs) ||
      counts->photos_sent != kPhotos) {
    std::fprintf(stderr, "run incomplete: %llu slabs, %llu sent, %llu photos\n",
                 static_cast<unsigned long long>(counts->slabs), static_cast<unsigned long long>(counts->sent),
                 static_cast<unsigned long long>(counts->photos_sent));
    return 1;
  }
  return report_peak_rss();
}

// The bare ODBC program: connect, run the statement, fetch every cell as
// its natural C type. No error texts beyond "failed".
int fetch_child(int port, int slabs) {
  const auto driver = sqlserver::find_driver_library();
  if (!driver) return 1;
  const std::string in = fmt::format(
      "DRIVER={{{}}};SERVER={{127.0.0.1}};PORT={{{}}};TDS_Version={{7.4}};ClientCharset={{UTF-8}};"
      "Encryption={{off}};DATABASE={{DBGestag}};UID={{{}}};PWD={{{}}};",
      driver->string(), port, kUser, kPassword);
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)in.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT))) {
    std::fprintf(stderr, "fetch: connect failed\n");
    return 1;
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  const std::string statement(taglio::slab_query());
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)statement.c_str(), SQL_NTS))) {
    std::fprintf(stderr, "fetch: statement failed\n");
    return 1;
  }
  SQLSMALLINT columns = 0;
  SQLNumResultCols(stmt, &columns);
  std::vector<SQLSMALLINT> types(columns);
  for (SQLSMALLINT c = 1; c <= columns; ++c) {
    SQLLEN type = 0;
    SQLColAttribute(stmt, c, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type);
    types[c - 1] = static_cast<SQLSMALLINT>(type);
  }
  long rows = 0;
  std::size_t bytes = 0;
  char text[4096];
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    ++rows;
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      SQLLEN indicator = 0;
      if (types[c - 1] == SQL_FLOAT || types[c - 1] == SQL_DOUBLE) {
        double value = 0;
        SQLGetData(stmt, c, SQL_C_DOUBLE, &value, sizeof value, &indicator);
      } else if (types[c - 1] == SQL_BIT) {
        unsigned char value = 0;
        SQLGetData(stmt, c, SQL_C_BIT, &value, sizeof value, &indicator);
      } else {
        SQLGetData(stmt, c, SQL_C_CHAR, text, sizeof text, &indicator);
        if (indicator > 0) bytes += static_cast<std::size_t>(indicator);
      }
    }
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  if (rows != slabs || bytes == 0) {
    std::fprintf(stderr, "fetch: %ld rows\n", rows);
    return 1;
  }
  return report_peak_rss();
}

// ---- the benchmark ---------------------------------------------------------

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  long max_rss_kb = 0;
};

// Runs the program to its end; its stdout (at most a line) is the peak RSS
// in kB when it reports one.
Measured spawn_measured(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::fflush(stdout);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s %s failed\n", argv[0], argv[1] ? argv[1] : "");
    std::exit(1);
  }
  auto time_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds, time_of(usage.ru_utime) + time_of(usage.ru_stime), std::atol(printed.c_str())};
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// "median (lowest-highest)".
std::string spread(const std::vector<double>& values, const char* format) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format(fmt::runtime(fmt::format("{0} ({0}-{0})", format)), median(values), low, high);
}

// The photos of one stock, each a distinct 5 MB of content that does not
// compress; their codes.
std::vector<std::string> write_photos(const fs::path& photos, int slabs) {
  fs::create_directories(photos);
  std::vector<std::string> codes;
  std::string bytes(kPhotoBytes, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& b : bytes) {  // xorshift
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<char>(x);
  }
  for (int i = 0; i < slabs; i += slabs / kPhotos) {
    codes.push_back(code_of(i));
    std::snprintf(bytes.data(), 16, "%s", code_of(i).c_str());  // distinct files
    std::ofstream(photos / (code_of(i) + ".JPG"), std::ios::binary) << bytes;
  }
  return codes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "run")
    return run_child(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch_child(std::atoi(argv[2]), std::atoi(argv[3]));
  const int rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(kPhotos, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {20'000, 100'000, 200'000};

  const fs::path root = fs::temp_directory_path() / ("slab-bench-" + uuid_v4_simple());
  // A gigabyte of photos: removed however the benchmark ends (std::exit included).
  static fs::path to_remove;
  to_remove = root;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(to_remove, ignored);
  });
  fs::create_directories(root);

  FakeTdsServer tds;
  tds.set_login(kUser, kPassword);
  tds.on("SELECT * FROM dbo.QualitaMateriale",
         TdsReply{TdsResult{{{"Qualita", TdsType::Int}, {"Descrizione", TdsType::NVarChar}},
                            {{"0", "Granito"}, {"1", "Marmo"}, {"2", "Quarzite"}, {"3", "Ceramica"}, {"4", "Pietra"}}}});
  tds.on("SELECT * FROM dbo.GruppoColore",
         TdsReply{TdsResult{{{"IdColore", TdsType::NVarChar}, {"Nome", TdsType::NVarChar}},
                            {{"0", "Bianco"}, {"1", "Nero"}, {"2", "Grigio"}, {"3", "Beige"}}}});

  // The service asks for the photos of the batch's slabs that have one. The
  // fixture's request log is emptied as it goes: it would hold every photo.
  FakeCloud cloud(FakeCloud::Scheme::Https);
  std::unordered_set<std::string> wanted;
  std::atomic<long> synced{0};
  std::atomic<long> photos_received{0};
  std::atomic<std::size_t> photo_bytes{0};
  cloud.on("POST", "/companies/bench/slab-inventory/sync", [&](const RecordedRequest& request) {
    cloud.clear_requests();
    nlohmann::json needs = nlohmann::json::array();
    const std::string_view body = request.body;
    constexpr std::string_view kCode = "\"code\":\"";
    for (std::size_t at = body.find(kCode); at != std::string_view::npos; at = body.find(kCode, at)) {
      at += kCode.size();
      const std::string code(body.substr(at, body.find('"', at) - at));
      ++synced;
      if (wanted.contains(code)) needs.push_back(code);
    }
    return Reply{200, FakeCloud::envelope({{"upserted", 200}, {"skipped", 0}, {"needs_image", needs}})};
  });
  cloud.on("POST", "/companies/bench/slab-inventory/image", [&](const RecordedRequest& request) {
    cloud.clear_requests();
    if (request.parts.size() == 2 && request.parts[1].name == "image") {
      ++photos_received;
      photo_bytes += request.parts[1].content.size();
    }
    return Reply{200, FakeCloud::envelope(nullptr)};
  });

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const int slabs : sizes) {
    const fs::path photos = root / "foto";
    fs::remove_all(photos);
    const std::vector<std::string> photo_codes = write_photos(photos, slabs);
    wanted = std::unordered_set<std::string>(photo_codes.begin(), photo_codes.end());
    tds.on(std::string(taglio::slab_query()), TdsReply{slab_rows(photos, slabs)});

    // curl's requests: the form the connector sends, with its headers.
    const fs::path config = root / "curl.cfg";
    {
      std::ofstream cfg(config);
      bool first = true;
      for (const std::string& code : photo_codes) {
        if (!first) cfg << "next\n";
        first = false;
        cfg << "url = \"" << cloud.base_url() << "/companies/bench/slab-inventory/image\"\n"
            << "cacert = \"" << cloud.ca_file().string() << "\"\n"
            << "header = \"Authorization: Bearer bench-token\"\nheader = \"Accept: application/json\"\n"
            << "user-agent = \"Corvane-Drive/1.0\"\nsilent\nshow-error\nfail\noutput = \"/dev/null\"\n"
            << "form = \"code=" << code << "\"\n"
            << "form = \"image=@" << (photos / (code + ".JPG")).string() << ";type=image/jpeg\"\n";
      }
    }

    std::printf("Slab Inventory first run: %d slabs, %zu photos of %.1f MB, fake TDS server + fake cloud (HTTPS)\n",
                slabs, photo_codes.size(), kPhotoBytes / 1e6);
    std::vector<double> ours_s, peer_s, ratios, rss_mb, peer_rss_mb;
    for (int round = 1; round <= rounds; ++round) {
      const fs::path home = root / fmt::format("run-{}-{}", slabs, round);  // no state file: every slab is new
      synced = 0;
      photos_received = 0;
      photo_bytes = 0;
      const Measured ours = spawn_measured({self, "run", home.string(), cloud.base_url(), cloud.ca_file().string(),
                                            connection_string(tds), std::to_string(slabs)});
      if (synced != slabs || photos_received != static_cast<long>(photo_codes.size()) ||
          photo_bytes != photo_codes.size() * kPhotoBytes) {
        std::fprintf(stderr, "the service did not get everything: %ld slabs, %ld photos\n", synced.load(),
                     photos_received.load());
        return 1;
      }
      fs::remove_all(home);
      const Measured fetch = spawn_measured({self, "fetch", std::to_string(tds.port()), std::to_string(slabs)});
      photos_received = 0;
      photo_bytes = 0;
      const Measured curl = spawn_measured({"curl", "-K", config.string()});
      if (photos_received != static_cast<long>(photo_codes.size()) ||
          photo_bytes != photo_codes.size() * kPhotoBytes) {
        std::fprintf(stderr, "curl did not upload every photo\n");
        return 1;
      }
      const double peer = fetch.seconds + curl.seconds;
      std::printf("round %d: connector %.2f s (CPU %.2f s), peak RSS %.1f MB | peer %.2f s: ODBC fetch %.2f s "
                  "(CPU %.2f s, peak RSS %.1f MB) + curl %.2f s (CPU %.2f s) | ratio %.2f\n",
                  round, ours.seconds, ours.cpu_seconds, ours.max_rss_kb / 1024.0, peer, fetch.seconds,
                  fetch.cpu_seconds, fetch.max_rss_kb / 1024.0, curl.seconds, curl.cpu_seconds, ours.seconds / peer);
      ours_s.push_back(ours.seconds);
      peer_s.push_back(peer);
      ratios.push_back(ours.seconds / peer);
      rss_mb.push_back(ours.max_rss_kb / 1024.0);
      peer_rss_mb.push_back(fetch.max_rss_kb / 1024.0);
    }
    const double rss = median(rss_mb);
    const double ratio = median(ratios);
    std::printf("%d slabs, median (lowest-highest) of %d: connector %s s, peer %s s, ratio %s (goal <= %.1f: %s); "
                "peak RSS %s MB, ODBC fetch's %s MB (goal < %ld MB: %s)\n",
                slabs, rounds, spread(ours_s, "{:.2f}").c_str(), spread(peer_s, "{:.2f}").c_str(),
                spread(ratios, "{:.2f}").c_str(), time_goal(slabs), ratio <= time_goal(slabs) ? "met" : "MISSED",
                spread(rss_mb, "{:.1f}").c_str(), spread(peer_rss_mb, "{:.1f}").c_str(), kRssGoalKb / 1024,
                rss < kRssGoalKb / 1024.0 ? "met" : "MISSED");
  }
  return 0;
}
