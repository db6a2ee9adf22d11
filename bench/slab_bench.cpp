// Slab Inventory benchmark: a first run over a stock of slabs of
// dbo.Magazzino (20,000, a shop's size today, and 100,000 and 200,000),
// served by the fake TDS server to the real FreeTDS ODBC driver, against the
// fake cloud service over HTTPS, which asks for the photos of 200 slabs
// (5 MB each). Every slab is new, so all of them go out in batches of 200
// and the state file is written whole after each batch.
//
// The peer, measured in the same process on the same servers: a bare ODBC
// program (same driver, same statement, every cell fetched) plus curl
// sending what the service received from the connector in that round, in
// the same order, in one process over one connection: the same JSON
// batches (the bodies themselves) and the same 200 photos as the same
// multipart requests. Beside the times, the flushes of each side: the
// connector writes its state file durably, the peer keeps no state.
// Ratios are ours / peer's: lower is better.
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

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "fake_tds_server.hpp"
#include "rounds.hpp"
#include "slab_statement_columns.hpp"
#include "sqlserver/driver_settings.hpp"
#include "sync_counts.hpp"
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
    result.rows.push_back({code,
                           fmt::format("MAT{:03}", i % 37),
                           std::to_string(i % 5),
                           std::to_string(i % 11),
                           fmt::format("{}", 20 + (i % 3) * 10),
                           fmt::format("{}", 3000 + i % 400),
                           fmt::format("{}", 1500 + i % 300),
                           fmt::format("{}", 2800 + i % 400),
                           fmt::format("{}", 1400 + i % 300),
                           std::to_string(i % 4),
                           "Disponibile in magazzino",
                           i % 9 == 0 ? "1" : "0",
                           fmt::format("B{:05}", i / 3),
                           fmt::format("LOT-2024-{:04}", i % 1000),
                           "Marmi Apuani S.r.l.",
                           fmt::format("R{:02}-{:02}", i % 40, i % 17),
                           "Deposito Nord",
                           i % 7 == 0 ? TdsValue("Bordo scheggiato sul lato corto, da verificare") : std::nullopt,
                           fmt::format("{}.{}", 80 + i % 70, i % 100),
                           fmt::format("{}.5", 900 + i % 500),
                           "2024-03-01 08:15:00",
                           fmt::format("2024-11-{:02} 17:{:02}:00", 1 + i % 28, i % 60),
                           (photos / (code + ".JPG")).string()});
  }
  return result;
}

std::string connection_string(const FakeTdsServer& tds) {
  return fmt::format(
      "Server=127.0.0.1,{};Database=DBGestag;User ID={};Password={};Encrypt=false;TrustServerCertificate=true",
      tds.port(), kUser, kPassword);
}

// ---- children --------------------------------------------------------------

// The peak RSS of this process image, printed on stdout for the parent.
int report_peak_rss() {
  const long kib = bench::peak_rss_kib();
  std::printf("%ld\n", kib);
  return kib < 0 ? 1 : 0;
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
  if (!SQL_SUCCEEDED(
          SQLDriverConnect(dbc, nullptr, (SQLCHAR*)in.c_str(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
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
  long max_rss_kb = 0;     // as the child reported it
  std::optional<bench::SyncCounts> syncs;
};

// Runs the program to its end with its flushes counted; its stdout (at
// most a line) is the peak RSS in kB when it reports one.
Measured run_measured(std::vector<std::string> args) {
  const bench::SyncWatch syncs;
  const bench::ChildRun run = bench::run_child(std::move(args));
  return {run.seconds, run.cpu_seconds, std::atol(run.out.c_str()), syncs.counted()};
}

// "median (lowest-highest)".
std::string spread(const std::vector<double>& values, int decimals) {
  return bench::shown(bench::spread(values), decimals);
}

// What the service received from the connector, in order: a batch's JSON
// body, or the code of a photo.
struct Received {
  bool photo = false;
  std::string text;
};

class ReceivedLog {
 public:
  void add(bool photo, std::string text) {
    std::lock_guard lock(mutex_);
    log_.push_back({photo, std::move(text)});
  }
  std::vector<Received> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Received> log_;
};

// curl's requests: what the connector sent, with its headers and in its
// order; each batch's body is written beside the config.
void write_curl_config(const fs::path& config, const FakeCloud& cloud, const fs::path& photos,
                       const std::vector<Received>& received) {
  std::ofstream cfg(config);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (i > 0) cfg << "next\n";
    cfg << "cacert = \"" << cloud.ca_file().string() << "\"\n"
        << "header = \"Authorization: Bearer bench-token\"\nheader = \"Accept: application/json\"\n"
        << "header = \"Expect:\"\n"
        << "user-agent = \"Corvane-Drive/1.0\"\nsilent\nshow-error\nfail\noutput = \"/dev/null\"\n";
    const Received& r = received[i];
    if (r.photo) {
      cfg << "url = \"" << cloud.base_url() << "/companies/bench/slab-inventory/image\"\n"
          << "form = \"code=" << r.text << "\"\n"
          << "form = \"image=@" << (photos / (r.text + ".JPG")).string() << ";type=image/jpeg\"\n";
    } else {
      const fs::path body = config.parent_path() / fmt::format("batch-{}.json", i);
      std::ofstream(body, std::ios::binary) << r.text;
      cfg << "url = \"" << cloud.base_url() << "/companies/bench/slab-inventory/sync\"\n"
          << "header = \"Content-Type: application/json\"\ndata-binary = \"@" << body.string() << "\"\n";
    }
  }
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

// What the service counts as it receives, for the checks of each round.
struct ServiceCounts {
  std::atomic<long> synced{0};
  std::atomic<long> photos{0};
  std::atomic<std::size_t> photo_bytes{0};

  void clear() {
    synced = 0;
    photos = 0;
    photo_bytes = 0;
  }
  bool got_all(long slabs, std::size_t photo_count) const {
    return synced == slabs && photos == static_cast<long>(photo_count) && photo_bytes == photo_count * kPhotoBytes;
  }
};

// The service asks for the photos of the batch's slabs that have one. The
// fixture's request log is emptied as it goes: it would hold every photo.
void serve(FakeCloud& cloud, const std::unordered_set<std::string>& wanted, ServiceCounts& counts, ReceivedLog& log) {
  cloud.on("POST", "/companies/bench/slab-inventory/sync", [&](const RecordedRequest& request) {
    cloud.clear_requests();
    nlohmann::json needs = nlohmann::json::array();
    const std::string_view body = request.body;
    constexpr std::string_view kCode = "\"code\":\"";
    for (std::size_t at = body.find(kCode); at != std::string_view::npos; at = body.find(kCode, at)) {
      at += kCode.size();
      const std::string code(body.substr(at, body.find('"', at) - at));
      ++counts.synced;
      if (wanted.contains(code)) needs.push_back(code);
    }
    log.add(false, request.body);
    return Reply{200, FakeCloud::envelope({{"upserted", 200}, {"skipped", 0}, {"needs_image", needs}})};
  });
  cloud.on("POST", "/companies/bench/slab-inventory/image", [&](const RecordedRequest& request) {
    cloud.clear_requests();
    if (request.parts.size() == 2 && request.parts[1].name == "image") {
      ++counts.photos;
      counts.photo_bytes += request.parts[1].content.size();
      log.add(true, request.parts[0].content);
    }
    return Reply{200, FakeCloud::envelope(nullptr)};
  });
}

// The figures of one stock size over the rounds.
struct Row {
  std::vector<double> ours_s, peer_s, ratios, rss_mb, peer_rss_mb;
  bench::SyncFigures syncs, peer_syncs;

  void add(const Measured& ours, const Measured& fetch, const Measured& curl) {
    const double peer = fetch.seconds + curl.seconds;
    ours_s.push_back(ours.seconds);
    peer_s.push_back(peer);
    ratios.push_back(ours.seconds / peer);
    rss_mb.push_back(ours.max_rss_kb / 1024.0);
    peer_rss_mb.push_back(fetch.max_rss_kb / 1024.0);
    syncs.add(ours.syncs);
    peer_syncs.add(fetch.syncs && curl.syncs ? std::optional(*fetch.syncs + *curl.syncs) : std::nullopt);
  }
  void print(int slabs, int rounds) const {
    const double rss = bench::spread(rss_mb).median;
    const double ratio = bench::spread(ratios).median;
    std::printf(
        "%d slabs, median (lowest-highest) of %d: connector %s s, peer %s s, ratio %s (goal <= %.1fx: %s); "
        "peak RSS %s MB, ODBC fetch's %s MB (goal < %ld MB: %s); flushes: connector %s, peer %s\n",
        slabs, rounds, spread(ours_s, 2).c_str(), spread(peer_s, 2).c_str(),
        bench::shown_ratio(bench::spread(ratios)).c_str(), time_goal(slabs),
        ratio <= time_goal(slabs) ? "met" : "MISSED", spread(rss_mb, 1).c_str(), spread(peer_rss_mb, 1).c_str(),
        kRssGoalKb / 1024, rss < kRssGoalKb / 1024.0 ? "met" : "MISSED", syncs.shown().c_str(),
        peer_syncs.shown().c_str());
    std::fflush(stdout);
  }
};

// One round at one size: the connector, then the peer sending what the
// connector sent. False (with a message) when a side did not do it all.
bool run_round(const fs::path& root, int slabs, int round, FakeCloud& cloud, const FakeTdsServer& tds,
               const std::vector<std::string>& photo_codes, ServiceCounts& counts, ReceivedLog& log, Row& row) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path home = root / fmt::format("run-{}-{}", slabs, round);  // no state file: every slab is new
  counts.clear();
  (void)log.take();
  const Measured ours = run_measured({self, "run", home.string(), cloud.base_url(), cloud.ca_file().string(),
                                      connection_string(tds), std::to_string(slabs)});
  if (!counts.got_all(slabs, photo_codes.size())) {
    std::fprintf(stderr, "the service did not get everything: %ld slabs, %ld photos\n", counts.synced.load(),
                 counts.photos.load());
    return false;
  }
  fs::remove_all(home);
  const fs::path sent = root / "sent";
  fs::create_directories(sent);
  write_curl_config(sent / "curl.cfg", cloud, root / "foto", log.take());
  const Measured fetch = run_measured({self, "fetch", std::to_string(tds.port()), std::to_string(slabs)});
  counts.clear();
  const Measured curl = run_measured({"curl", "-K", (sent / "curl.cfg").string()});
  fs::remove_all(sent);
  if (!counts.got_all(slabs, photo_codes.size())) {
    std::fprintf(stderr, "curl did not send every batch and photo\n");
    return false;
  }
  const double peer = fetch.seconds + curl.seconds;
  std::printf(
      "round %d: connector %.2f s (CPU %.2f s), peak RSS %.1f MB | peer %.2f s: ODBC fetch %.2f s "
      "(CPU %.2f s, peak RSS %.1f MB) + curl %.2f s (CPU %.2f s) | ratio %.2f\n",
      round, ours.seconds, ours.cpu_seconds, ours.max_rss_kb / 1024.0, peer, fetch.seconds, fetch.cpu_seconds,
      fetch.max_rss_kb / 1024.0, curl.seconds, curl.cpu_seconds, ours.seconds / peer);
  row.add(ours, fetch, curl);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "run")
    return run_child(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]));
  if (argc == 4 && std::string(argv[1]) == "fetch") return fetch_child(std::atoi(argv[2]), std::atoi(argv[3]));
  bench::count_syncs(argv);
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
  tds.on(
      "SELECT * FROM dbo.QualitaMateriale",
      TdsReply{TdsResult{{{"Qualita", TdsType::Int}, {"Descrizione", TdsType::NVarChar}},
                         {{"0", "Granito"}, {"1", "Marmo"}, {"2", "Quarzite"}, {"3", "Ceramica"}, {"4", "Pietra"}}}});
  tds.on("SELECT * FROM dbo.GruppoColore",
         TdsReply{TdsResult{{{"IdColore", TdsType::NVarChar}, {"Nome", TdsType::NVarChar}},
                            {{"0", "Bianco"}, {"1", "Nero"}, {"2", "Grigio"}, {"3", "Beige"}}}});
  FakeCloud cloud(FakeCloud::Scheme::Https);
  std::unordered_set<std::string> wanted;
  ServiceCounts counts;
  ReceivedLog log;
  serve(cloud, wanted, counts, log);

  for (const int slabs : sizes) {
    const fs::path photos = root / "foto";
    fs::remove_all(photos);
    const std::vector<std::string> photo_codes = write_photos(photos, slabs);
    wanted = std::unordered_set<std::string>(photo_codes.begin(), photo_codes.end());
    tds.on(std::string(taglio::slab_query()), TdsReply{slab_rows(photos, slabs)});
    std::printf("Slab Inventory first run: %d slabs, %zu photos of %.1f MB, fake TDS server + fake cloud (HTTPS)\n",
                slabs, photo_codes.size(), kPhotoBytes / 1e6);
    Row row;
    for (int round = 1; round <= rounds; ++round) {
      if (!run_round(root, slabs, round, cloud, tds, photo_codes, counts, log, row)) return 1;
    }
    row.print(slabs, rounds);
  }
  return 0;
}
