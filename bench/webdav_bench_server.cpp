// The loopback WebDAV server over a real engine and offline cache, for
// bench/webdav_bench.sh, which measures it against nginx's WebDAV module on
// the same files.
//
//   webdav_bench_server DATA_DIR SOURCE_FILE [--mode offline|upstream|instant]
//                       [--port N] [--peer DIR] [--build-only]
//
// Builds (once; a marker file says it is complete) the cache DATA_DIR/cache:
//   big.bin    a cached file whose content is a copy of SOURCE_FILE;
//   many/      a folder of 5,000 file entries (nodes only: names, sizes,
//              etags and dates of a company drive);
//   list-500/, list-50000/  folders of 500 and 50,000 such entries, for
//              listings a tenth and ten times that size;
//   small.txt  a cached file of 4,096 bytes;
//   smalls/    1,000 cached files of 4,096 bytes each, all different.
// With --peer DIR it writes the same entries of those three folders into DIR
// (sparse files of the same sizes and modification times) and small.txt with the
// same bytes, so a peer server lists and serves the same tree; the caller
// puts SOURCE_FILE there as big.bin. It also writes DATA_DIR/paths-many.txt
// and DATA_DIR/paths-smalls.txt: the paths of the entries of many/ and of
// smalls/, percent-encoded, one per line, for request scripts.
//
// Modes (the engine is always the real one):
//   offline   the default. The engine's API client points at a closed port
//             and a failed change-feed pass takes it offline, so PROPFIND
//             lists the cache and GET serves cached content without network.
//             PUT is refused (offline copies are read-only).
//   upstream  the engine is online against a small in-process upload sink
//             (cpp-httplib on its own loopback port). It answers
//             ".../drive/resolve" with 404 and ".../drive/upload" with a valid
//             node envelope after reading the whole multipart body and
//             dropping it. A PUT therefore costs receiving and spooling the
//             body plus sending it once more over loopback to the sink.
//   instant   the offline engine behind a backend that says it is online and
//             answers every upload at once, without reading the spool file:
//             a PUT costs only what the WebDAV server itself does.
//
// Prints "READY http://127.0.0.1:{port}/drive/{token}/" once listening (in
// upstream mode after a line "SINK {upload URL}") and serves until standard
// input closes.
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "api/client.hpp"
#include "api/records.hpp"
#include "cache/content_records.hpp"
#include "cache/node_table.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "sync/engine.hpp"
#include "webdav/backend.hpp"
#include "webdav/server.hpp"

namespace {

namespace fs = std::filesystem;
using drive_core::api::DriveNode;

// The listed folders: many/ (the 4-connection rows pick its entries too)
// and a tenth and ten times its size.
struct ListedFolder {
  const char* path;
  int entries;
};
constexpr ListedFolder kListedFolders[] = {{"many", 5000}, {"list-500", 500}, {"list-50000", 50000}};
constexpr int kSmallFiles = 1000;
constexpr std::size_t kSmallBytes = 4096;
constexpr const char* kMarker = "bench-cache-complete";

[[noreturn]] void die(const std::string& message) {
  std::cerr << "webdav_bench_server: " << message << "\n";
  std::exit(1);
}

template <typename T>
T must(drive_core::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().chain()));
  return std::move(*result);
}

void must(drive_core::Result<void> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().chain()));
}

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string rfc3339(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct ManyEntry {
  DriveNode node;
  std::int64_t modified = 0;  // Unix seconds of updated_at
};

// `count` entries of a company drive's busy folder `folder`: photos, drawings, quotes,
// invoices and the like, with spaces, a few accented names, sizes from a few
// KiB to tens of MiB, 16-digit etags and dates over two years. Fixed seed:
// every build gives the same entries.
std::vector<ManyEntry> many_entries(std::string_view folder, int count) {
  struct Kind {
    const char* pattern;  // {0}: number, {1}: word, {2}: date
    const char* extension;
    const char* mime;
    std::int64_t min_size;
    std::int64_t max_size;
  };
  static const Kind kinds[] = {
      {"IMG_{0:04}", "jpg", "image/jpeg", 900'000, 6'000'000},
      {"Site photo {2} {0:03}", "jpg", "image/jpeg", 1'200'000, 8'000'000},
      {"Kitchen {1} drawing rev {0}", "dxf", "image/vnd.dxf", 40'000, 2'500'000},
      {"Quote Q-{0:05} {1}", "pdf", "application/pdf", 60'000, 900'000},
      {"Invoice {0:06}", "pdf", "application/pdf", 30'000, 400'000},
      {"Measurements {1} {2}", "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 12'000,
       300'000},
      {"Offer letter {1} ({0})", "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       15'000, 250'000},
      {"Walkthrough {2} part {0}", "mp4", "video/mp4", 8'000'000, 60'000'000},
      {"notes-{0:04}", "txt", "text/plain", 200, 20'000},
  };
  static const char* words[] = {"Müller", "Schäfer",     "Oak",    "Walnut", "Nordström",  "Larsen",  "Grey matt",
                                "Island", "Corner unit", "Pantry", "Ståhl",  "Renovation", "Bathroom"};
  std::mt19937_64 random(20260301);
  const std::int64_t newest = 1'767'225'600;  // 2026-01-01
  std::vector<ManyEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Kind& kind = kinds[random() % std::size(kinds)];
    const char* word = words[random() % std::size(words)];
    std::int64_t updated = newest - static_cast<std::int64_t>(random() % (2 * 365 * 86400));
    std::string date = rfc3339(updated).substr(0, 10);
    // The index keeps every name unique.
    std::string stem = fmt::format(fmt::runtime(kind.pattern), i, word, date);
    std::string name = fmt::format("{}-{}.{}", stem, i, kind.extension);
    std::int64_t size = kind.min_size + static_cast<std::int64_t>(random() % (kind.max_size - kind.min_size));

    DriveNode node;
    node.name = name;
    node.path = fmt::format("{}/{}", folder, name);
    node.type = "file";
    node.entity_type = i % 7 == 0 ? "company_media" : "project_file";
    node.entity_id = drive_core::uuid_v4_hyphenated();
    node.scope = "company";
    node.mime_type = kind.mime;
    node.size = size;
    node.etag = drive_core::sha256_hex(node.path).substr(0, 16);
    node.updated_at = rfc3339(updated);
    node.created_at = rfc3339(updated - static_cast<std::int64_t>(random() % (90 * 86400)));
    entries.push_back({std::move(node), updated});
  }
  return entries;
}

DriveNode file_node(std::string path, std::int64_t size, std::string etag, std::string mime) {
  DriveNode node;
  node.name = path.substr(path.rfind('/') + 1);
  node.path = std::move(path);
  node.type = "file";
  node.entity_type = "project_file";
  node.entity_id = drive_core::uuid_v4_hyphenated();
  node.scope = "company";
  node.mime_type = std::move(mime);
  node.size = size;
  node.etag = std::move(etag);
  node.updated_at = "2025-11-20T09:41:07Z";
  node.created_at = "2025-11-18T16:02:55Z";
  return node;
}

DriveNode folder_node(std::string path) {
  DriveNode node;
  node.name = path;
  node.path = std::move(path);
  node.type = "folder";
  node.scope = "company";
  node.updated_at = "2025-12-30T12:00:00Z";
  node.created_at = "2024-01-08T08:00:00Z";
  return node;
}

// 4,096 bytes of text; `seed` makes the files of smalls/ differ.
std::string small_text(int seed = 0) {
  std::string text;
  int line = 0;
  while (text.size() < kSmallBytes) {
    text +=
        fmt::format("{:04} Cabinet run measurements, wall A to wall B: 3,{:03} mm\n", line, (line * 37 + seed) % 1000);
    ++line;
  }
  text.resize(kSmallBytes);
  return text;
}

std::string small_file_path(int i) { return fmt::format("smalls/Job {:04} cut list.txt", i); }

// Every byte outside the unreserved characters and "/" as %XX.
std::string percent_encode(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  struct timeval times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  if (::utimes(path.c_str(), times) != 0) die("cannot set the time of " + path.string());
}

void build_cache(const fs::path& data_dir, const fs::path& source, const std::optional<fs::path>& peer) {
  const fs::path cache_dir = data_dir / "cache";
  const std::uintmax_t big_size = fs::file_size(source);
  const fs::path marker = cache_dir / kMarker;
  const std::string marker_text = fmt::format("3 {} {}\n", fs::absolute(source).string(), big_size);
  bool built = false;
  if (fs::exists(marker)) {
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    built = text == marker_text;
  }
  if (built && !peer) return;

  std::vector<std::vector<ManyEntry>> listed;
  for (const ListedFolder& folder : kListedFolders) listed.push_back(many_entries(folder.path, folder.entries));
  if (!built) {
    std::error_code ignored;
    fs::remove_all(cache_dir, ignored);
    auto store = must(drive_core::cache::CacheStore::open(cache_dir), "open cache");

    const DriveNode smalls_folder = folder_node("smalls");
    const DriveNode big =
        file_node("big.bin", static_cast<std::int64_t>(big_size), "b16e0000000000b1", "application/octet-stream");
    const DriveNode small = file_node("small.txt", kSmallBytes, "5a11000000000001", "text/plain");

    std::vector<std::pair<std::string, std::string>> rows;
    for (const DriveNode* node : {&smalls_folder, &big, &small}) {
      rows.emplace_back(node->path, must(node->to_json(), "json"));
    }
    for (std::size_t f = 0; f < listed.size(); ++f) {
      const DriveNode folder = folder_node(kListedFolders[f].path);
      rows.emplace_back(folder.path, must(folder.to_json(), "json"));
      for (const ManyEntry& entry : listed[f]) rows.emplace_back(entry.node.path, must(entry.node.to_json(), "json"));
    }
    must(store->nodes().upsert_nodes(rows), "write nodes");

    must(store->records().mark_cached("big.bin", source, big.etag), "cache big.bin");
    const fs::path small_source = data_dir / "small.txt";
    write_bytes(small_source, small_text());
    must(store->records().mark_cached("small.txt", small_source, small.etag), "cache small.txt");
    rows.clear();
    for (int i = 0; i < kSmallFiles; ++i) {
      const DriveNode node = file_node(small_file_path(i), kSmallBytes, fmt::format("5a11{:012}", i), "text/plain");
      rows.emplace_back(node.path, must(node.to_json(), "json"));
      write_bytes(small_source, small_text(i + 1));
      must(store->records().mark_cached(node.path, small_source, node.etag), "cache smalls/");
    }
    must(store->nodes().upsert_nodes(rows), "write smalls/ nodes");
    write_bytes(marker, marker_text);
  }

  if (peer) {
    fs::create_directories(*peer / "smalls");
    write_bytes(*peer / "small.txt", small_text());
    std::string smalls_list;
    for (int i = 0; i < kSmallFiles; ++i) {
      write_bytes(*peer / small_file_path(i), small_text(i + 1));
      smalls_list += percent_encode(small_file_path(i)) + "\n";
    }
    write_bytes(data_dir / "paths-smalls.txt", smalls_list);
    std::string many_list;
    for (const ManyEntry& entry : listed[0]) many_list += percent_encode(entry.node.path) + "\n";
    write_bytes(data_dir / "paths-many.txt", many_list);
    for (std::size_t f = 0; f < listed.size(); ++f) {
      fs::create_directories(*peer / kListedFolders[f].path);
      for (const ManyEntry& entry : listed[f]) {
        const fs::path file = *peer / entry.node.path;
        std::ofstream(file, std::ios::binary | std::ios::trunc);
        fs::resize_file(file, static_cast<std::uintmax_t>(*entry.node.size));  // sparse
        set_mtime(file, entry.modified);
      }
    }
  }
}

// The offline engine's backend, saying it is online and answering uploads at
// once: the WebDAV server's own share of a PUT.
class InstantUploadBackend : public drive_core::webdav::DriveBackend {
 public:
  explicit InstantUploadBackend(std::shared_ptr<DriveBackend> inner) : inner_(std::move(inner)) {}

  bool is_online() const override { return true; }
  drive_core::Result<DriveNode> stat_path(std::string_view path) override { return inner_->stat_path(path); }
  drive_core::Result<std::optional<DriveNode>> stat_optional(std::string_view path) override {
    return inner_->stat_optional(path);
  }
  drive_core::Result<std::vector<DriveNode>> list_folder(std::string_view path) override {
    return inner_->list_folder(path);
  }
  drive_core::Result<drive_core::sync::FileContent> read_file(std::string_view path) override {
    return inner_->read_file(path);
  }
  drive_core::Result<DriveNode> upload_file(std::string_view folder_path, const fs::path& local_file,
                                            std::optional<std::string> name, std::optional<std::string>,
                                            std::optional<std::string>) override {
    std::string file_name = name.value_or(local_file.filename().string());
    DriveNode node;
    node.path = folder_path.empty() ? file_name : fmt::format("{}/{}", folder_path, file_name);
    node.name = std::move(file_name);
    node.type = "file";
    node.etag = "e";
    return node;
  }
  drive_core::Result<DriveNode> create_folder(std::string_view parent, std::string_view name) override {
    return inner_->create_folder(parent, name);
  }
  drive_core::Result<void> delete_path(std::string_view path) override { return inner_->delete_path(path); }
  drive_core::Result<DriveNode> move_path(std::string_view from, std::string_view to) override {
    return inner_->move_path(from, to);
  }
  fs::path local_only_root() const override { return inner_->local_only_root(); }

 private:
  std::shared_ptr<DriveBackend> inner_;
};

// The upload sink of the upstream mode: what the cloud service does for an
// upload, minus storing it.
class UploadSink {
 public:
  UploadSink() {
    server_.Get(R"(.*/drive/resolve)", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"success":false,"message":"not found"})", "application/json");
    });
    server_.Post(R"(.*/drive/upload)",
                 [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                   std::string field;
                   std::string folder, name;
                   std::uint64_t dropped = 0;
                   reader(
                       [&](const httplib::MultipartFormData& part) {
                         field = part.name;
                         return true;
                       },
                       [&](const char* data, std::size_t length) {
                         if (field == "path") folder.append(data, length);
                         else if (field == "name") name.append(data, length);
                         else dropped += length;
                         return true;
                       });
                   nlohmann::json node = {{"name", name},
                                          {"path", folder.empty() ? name : folder + "/" + name},
                                          {"type", "file"},
                                          {"size", dropped},
                                          {"etag", "e"}};
                   res.set_content(nlohmann::json{{"success", true}, {"data", node}}.dump(), "application/json");
                 });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) die("upload sink cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UploadSink() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::string mode = "offline";
  std::uint16_t port = 0;
  std::optional<fs::path> peer;
  bool build_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) die(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--mode") mode = value();
    else if (args[i] == "--port") port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (args[i] == "--peer") peer = fs::path(value());
    else if (args[i] == "--build-only") build_only = true;
    else positional.push_back(args[i]);
  }
  if (positional.size() != 2 || (mode != "offline" && mode != "upstream" && mode != "instant")) {
    die("usage: webdav_bench_server DATA_DIR SOURCE_FILE [--mode offline|upstream|instant] [--port N] "
        "[--peer DIR] [--build-only]");
  }
  const fs::path data_dir = fs::absolute(positional[0]);
  const fs::path source = positional[1];
  fs::create_directories(data_dir);
  build_cache(data_dir, source, peer);
  if (build_only) return 0;

  auto store = must(drive_core::cache::CacheStore::open(data_dir / "cache"), "open cache");
  std::unique_ptr<UploadSink> sink;
  std::string base_url = "http://127.0.0.1:1/api/v1";  // nothing listens there
  if (mode == "upstream") {
    sink = std::make_unique<UploadSink>();
    base_url = fmt::format("http://127.0.0.1:{}/api/v1", sink->port());
  }
  auto api = std::make_shared<drive_core::api::ApiClient>(base_url, "bench-token", "bench-company");
  drive_core::sync::EngineOptions options;
  options.temp_dir = data_dir / "tmp";
  fs::create_directories(options.temp_dir);
  auto engine = drive_core::sync::DriveEngine::create(api, store, options);
  if (mode != "upstream") {
    if (engine->sync_changes()) die("the change feed answered: the engine did not go offline");
    if (engine->is_online()) die("the engine is still online");
  }

  std::shared_ptr<drive_core::webdav::DriveBackend> backend = drive_core::webdav::engine_backend(engine);
  if (mode == "instant") backend = std::make_shared<InstantUploadBackend>(backend);

  drive_core::webdav::ServerStart start;
  start.mount_token = drive_core::uuid_v4_simple();
  start.backend = backend;
  start.port = port;
  start.upload_dir = data_dir / "uploads";
  fs::create_directories(start.upload_dir);
  start.stop = std::make_shared<drive_core::webdav::StopState>();
  auto stop = start.stop;
  auto ready = start.ready.get_future();
  const std::string token = start.mount_token;
  std::thread server([start = std::move(start)]() mutable { drive_core::webdav::serve_webdav(std::move(start)); });

  auto bound = ready.get();
  if (!bound) {
    server.join();
    die("bind: " + bound.error().chain());
  }
  if (sink) std::printf("SINK %s/companies/bench-company/drive/upload\n", base_url.c_str());
  std::printf("READY http://127.0.0.1:%u/drive/%s/\n", static_cast<unsigned>(*bound), token.c_str());
  std::fflush(stdout);

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  stop->stop();
  server.join();
  return 0;
}
