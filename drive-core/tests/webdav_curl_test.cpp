// curl against the WebDAV server over the real engine and a fake cloud
// drive: byte ranges, HEAD, chunked uploads and the 50 MB upload limit; and
// the answers the workers give straight from the cache against those of
// the blocking path; and a pinned file read while the service is silent.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <sstream>

#include "cache/pin_table.hpp"
#include "closed_port.hpp"
#include "crypto.hpp"
#include "drive_stack.hpp"
#include "run_program.hpp"
#include "stored_node.hpp"
#include "test_files.hpp"
#include "watchdog.hpp"
#include "webdav/backend.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 52'428'800;

// Bytes that differ from their neighbours, so a shifted or repeated piece
// never compares equal.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return out;
}

class WebdavCurlTest : public ::testing::Test {
 protected:
  WebdavCurlTest() { fs::create_directories(dir_); }

  // One curl exchange: the answer's status (from curl's %{http_code}), its
  // last head and its body.
  RawAnswer curl(const std::string& path, std::vector<std::string> options, const fs::path& input = {}) {
    std::vector<std::string> argv = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--max-time",
                                     "50",
                                     "--dump-header",
                                     (dir_ / "head").string(),
                                     "--output",
                                     (dir_ / "body").string(),
                                     "--write-out",
                                     "%{http_code}"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(server_.url(path));
    ProgramResult run = run_program(
        {.argv = argv, .stdin_file = input, .output_file = dir_ / "out", .limit = std::chrono::seconds(55)});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    RawAnswer answer;
    answer.status = std::atoi(run.output.c_str());
    // Interim answers come first in the dump; the last head is the answer's.
    std::string heads = read_file(dir_ / "head");
    std::size_t last = heads.rfind("HTTP/", heads.size() >= 5 ? heads.size() - 5 : 0);
    answer.head = last == std::string::npos ? heads : heads.substr(last);
    answer.body = read_file(dir_ / "body");
    return answer;
  }

  std::string etag_of(const std::string& path) {
    return "\"" + stack_.drive().node(path).value()["etag"].get<std::string>() + "\"";
  }

  DriveStack stack_;
  WebdavServer server_{webdav::engine_backend(stack_.engine())};
  fs::path dir_ = stack_.root() / "curl";
};

struct RangeCase {
  const char* name;
  const char* range;
  int status;
  std::size_t start;  // of the body within the file
  std::size_t count;
  const char* content_range;  // "" when the answer has none
};

// Names the case in test listings (instead of its bytes).
void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

class WebdavCurlRangeTest : public WebdavCurlTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(WebdavCurlRangeTest, GetAnswersTheRange) {
  const RangeCase& c = GetParam();
  const std::string content = pattern(1000);
  stack_.drive().add_file("Projects/data.bin", content);

  RawAnswer a = curl("Projects/data.bin", {"--header", std::string("Range: ") + c.range});
  EXPECT_EQ(a.status, c.status);
  EXPECT_EQ(a.body, content.substr(c.start, c.count));
  EXPECT_EQ(a.header("Content-Range"), c.content_range);
  if (c.status != 416) {
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.count));
    EXPECT_EQ(a.header("ETag"), etag_of("Projects/data.bin"));
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, WebdavCurlRangeTest,
                         ::testing::Values(RangeCase{"FirstHundred", "bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
                                           RangeCase{"Middle", "bytes=500-509", 206, 500, 10, "bytes 500-509/1000"},
                                           RangeCase{"Suffix", "bytes=-100", 206, 900, 100, "bytes 900-999/1000"},
                                           RangeCase{"OpenEndPastTheEnd", "bytes=990-5000", 206, 990, 10,
                                                     "bytes 990-999/1000"},
                                           // One range per request: several are served as the whole file.
                                           RangeCase{"SeveralRanges", "bytes=0-9,20-29", 200, 0, 1000, ""},
                                           RangeCase{"OutOfBounds", "bytes=5000-6000", 416, 0, 0, "bytes */1000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebdavCurlTest, HeadGivesLengthAndEtagWithoutBody) {
  stack_.drive().add_file("Projects/data.bin", pattern(1234));
  RawAnswer a = curl("Projects/data.bin", {"--head"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "1234");
  EXPECT_EQ(a.count("Content-Length"), 1);
  EXPECT_EQ(a.header("ETag"), etag_of("Projects/data.bin"));
  EXPECT_EQ(curl("Projects/absent.bin", {"--head"}).status, 404);
}

// The engine's backend without the look-ups that do not wait: every
// request takes the blocking path through the pool.
class BlockingOnly final : public webdav::DriveBackend {
 public:
  explicit BlockingOnly(std::shared_ptr<webdav::DriveBackend> inner) : inner_(std::move(inner)) {}
  bool is_online() const override { return inner_->is_online(); }
  Result<api::DriveNode> stat_path(std::string_view path) override { return inner_->stat_path(path); }
  Result<std::optional<api::DriveNode>> stat_optional(std::string_view path) override {
    return inner_->stat_optional(path);
  }
  Result<std::vector<api::DriveNode>> list_folder(std::string_view path) override { return inner_->list_folder(path); }
  Result<sync::FileContent> read_file(std::string_view path) override { return inner_->read_file(path); }
  Result<api::DriveNode> upload_file(std::string_view folder, const fs::path& file, std::optional<std::string> name,
                                     std::optional<std::string> replace, std::optional<std::string> if_match) override {
    return inner_->upload_file(folder, file, std::move(name), std::move(replace), std::move(if_match));
  }
  Result<api::DriveNode> create_folder(std::string_view parent, std::string_view name) override {
    return inner_->create_folder(parent, name);
  }
  Result<void> delete_path(std::string_view path) override { return inner_->delete_path(path); }
  Result<api::DriveNode> move_path(std::string_view from, std::string_view to) override {
    return inner_->move_path(from, to);
  }
  fs::path local_only_root() const override { return inner_->local_only_root(); }

 private:
  std::shared_ptr<webdav::DriveBackend> inner_;
};

// Stored files and nodes are answered from the cache on the server's
// workers (small files read there, larger ones on the pool); online and
// offline, every answer is byte for byte what the blocking path gives.
TEST_F(WebdavCurlTest, AnswersFromTheCacheAreTheBytesOfTheBlockingPath) {
  stack_.drive().add_file("Projects/data.bin", pattern(3000));
  stack_.drive().add_file("Projects/large.bin", pattern(200'000));
  stack_.drive().add_file("Projects/empty.txt", "");
  stack_.drive().add_folder("Projects/Sub");
  stack_.drive().add_file("Other/not-stored.txt", "elsewhere");
  ASSERT_TRUE(stack_.cache().pins().pin("Projects").has_value());
  auto stored = stack_.engine()->cache_folder("Projects");
  ASSERT_TRUE(stored.has_value()) << stored.error().chain();
  ASSERT_TRUE(stack_.engine()->stat_path("Other/not-stored.txt").has_value());  // its node is cached

  WebdavServer blocking(std::make_shared<BlockingOnly>(webdav::engine_backend(stack_.engine())));
  const std::vector<std::string> requests = {
      "GET {}/Projects/data.bin HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET {}/Projects/data.bin HTTP/1.1\r\nRange: bytes=10-19\r\n\r\n",
      "GET {}/Projects/data.bin HTTP/1.1\r\nRange: bytes=5000-\r\n\r\n",
      "GET {}/Projects/large.bin HTTP/1.1\r\n\r\n",
      "GET {}/Projects/empty.txt HTTP/1.1\r\n\r\n",
      "GET {}/Projects/Sub HTTP/1.1\r\n\r\n",
      "GET {}/Projects/absent.bin HTTP/1.1\r\n\r\n",
      "GET {}/Other/not-stored.txt HTTP/1.1\r\n\r\n",
      "HEAD {}/Projects/data.bin HTTP/1.1\r\n\r\n",
      "HEAD {}/Projects/absent.bin HTTP/1.1\r\n\r\n",
      "PROPFIND {}/Projects/data.bin HTTP/1.1\r\nDepth: 0\r\n\r\n",
      "PROPFIND {}/Projects/Sub HTTP/1.1\r\nDepth: 0\r\n\r\n",
      "PROPFIND {}/Projects/absent.bin HTTP/1.1\r\nDepth: 0\r\n\r\n",
  };
  for (bool online : {true, false}) {
    if (!online) stack_.engine()->mark_offline();
    for (const std::string& request : requests) {
      SCOPED_TRACE(fmt::format("{} {}", online ? "online" : "offline", request.substr(0, request.find("\r\n"))));
      // The mount prefixes differ; everything else must not.
      auto answer = [&](const WebdavServer& server) {
        std::string raw_request = fmt::format(fmt::runtime(request), server.prefix());
        RawAnswer a = exchange(server.port(), raw_request);
        std::string text = a.head + a.body;
        for (std::size_t at; (at = text.find(server.prefix())) != std::string::npos;) {
          text.replace(at, server.prefix().size(), "/drive/T");
        }
        return std::pair(a.status, text);
      };
      auto quick = answer(server_);
      EXPECT_EQ(quick, answer(blocking));
      EXPECT_NE(quick.first, 500);
    }
  }
}

// The server sends no interim 100 (Continue); an empty "Expect" keeps curl
// from waiting a second for one before it sends the body.
const std::vector<std::string> kChunkedPut = {"--upload-file", "-",      "--header", "Transfer-Encoding: chunked",
                                              "--header",      "Expect:"};

// A folder whose listing from the service holds more than its children
// (the folder itself, the root, another folder's entry, paths that climb
// out) lists its children alone: every href stays below the folder's own.
TEST_F(WebdavCurlTest, AListingAnswersOnlyTheFoldersChildren) {
  const nlohmann::json docs = stack_.drive().add_folder("Docs");
  const nlohmann::json child = stack_.drive().add_file("Docs/a.pdf", "a");
  nlohmann::json nodes = nlohmann::json::array({docs, child});
  for (const char* path : {"", "Other/elsewhere", "/abs/path", "Docs/../../etc/passwd", "Docs/.."}) {
    nlohmann::json entry = child;
    entry["path"] = path;
    nodes.push_back(std::move(entry));
  }
  stack_.cloud().on("GET", stack_.drive().drive_prefix() + "tree",
                    Reply{.body = FakeCloud::envelope({{"path", "Docs"},
                                                       {"nodes", nodes},
                                                       {"page", 1},
                                                       {"per_page", 100},
                                                       {"total", nodes.size()},
                                                       {"has_more", false}})});
  RawAnswer listed = curl("Docs", {"--request", "PROPFIND", "--header", "Depth: 1"});
  ASSERT_EQ(listed.status, 207) << listed.body;
  std::vector<std::string> hrefs;
  const std::regex href("<D:href>([^<]*)</D:href>");
  for (auto it = std::sregex_iterator(listed.body.begin(), listed.body.end(), href); it != std::sregex_iterator();
       ++it) {
    hrefs.push_back((*it)[1]);
  }
  const std::string folder = server_.prefix() + "/Docs";
  EXPECT_EQ(hrefs.size(), 2u) << listed.body;
  for (const std::string& h : hrefs) {
    EXPECT_TRUE(h == folder || h == folder + "/" || h == folder + "/a.pdf") << h;
  }
  for (const char* path : {"", "Other/elsewhere", "/abs/path", "Docs/../../etc/passwd", "Docs/.."}) {
    EXPECT_FALSE(stored_node(stack_.cache(), path).has_value()) << path;
  }
}

TEST_F(WebdavCurlTest, ChunkedPutCreatesThenReplaces) {
  stack_.drive().add_folder("Projects");
  // Larger than one chunk of curl's and one read of the server's.
  const std::string first = pattern(300'000);
  write_file(dir_ / "first.bin", first);
  RawAnswer created = curl("Projects/upload.bin", kChunkedPut, dir_ / "first.bin");
  EXPECT_EQ(created.status, 201);
  EXPECT_TRUE(stack_.drive().content("Projects/upload.bin") == first);
  EXPECT_EQ(created.header("ETag"), etag_of("Projects/upload.bin"));

  const std::string second = pattern(70'001).substr(1);
  write_file(dir_ / "second.bin", second);
  RawAnswer replaced = curl("Projects/upload.bin", kChunkedPut, dir_ / "second.bin");
  EXPECT_EQ(replaced.status, 204);
  EXPECT_TRUE(stack_.drive().content("Projects/upload.bin") == second);
  EXPECT_EQ(replaced.header("ETag"), etag_of("Projects/upload.bin"));
  EXPECT_NE(replaced.header("ETag"), created.header("ETag"));
}

TEST_F(WebdavCurlTest, PutOfFiftyMegabytesIsTheLimit) {
  const std::string exact = pattern(kLimit);
  write_file(dir_ / "exact.bin", exact);
  write_file(dir_ / "over.bin", exact + "x");
  stack_.drive().add_folder("Big");

  // curl announces the length and asks to continue; the refusal comes before
  // any of the body is sent.
  RawAnswer over = curl("Big/over.bin", {"--upload-file", (dir_ / "over.bin").string()});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "File exceeds the 50 MB drive limit.");
  EXPECT_FALSE(stack_.drive().exists("Big/over.bin"));
  for (const RecordedRequest& r : stack_.cloud().requests()) EXPECT_NE(r.method, "POST") << r.target;

  RawAnswer accepted = curl("Big/exact.bin", {"--upload-file", (dir_ / "exact.bin").string(), "--header", "Expect:"});
  EXPECT_EQ(accepted.status, 201);
  std::optional<std::string> stored = stack_.drive().content("Big/exact.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), kLimit);
  EXPECT_EQ(sha256_hex(*stored), sha256_hex(exact));
}

// A GET of a file whose content the service sends without end: the download
// stops at the size its entry gives, the answer is that the file cannot be
// read, and no temporary download is left behind.
TEST_F(WebdavCurlTest, AnEndlessDownloadEndsAtItsEntrysSize) {
  const nlohmann::json file = stack_.drive().add_file("Jobs/plan.txt", "plan");
  const std::string route =
      stack_.drive().drive_prefix() + "files/" + file["entity_id"].get<std::string>() + "/content";
  stack_.cloud().on("GET", route, Reply{.body = pattern(4096), .pace_bytes = 4096, .chunked = true, .endless = true});
  // Lets the body end should the download not stop by itself.
  Watchdog watchdog(std::chrono::seconds(2), [this] { stack_.cloud().release_stalled(); });

  RawAnswer got = curl("Jobs/plan.txt", {});
  EXPECT_EQ(got.status, 404);
  EXPECT_TRUE(got.body.empty());
  EXPECT_TRUE(fs::is_empty(stack_.root() / "tmp"));
}

// A new version saved while a GET downloads the old one: the answer's ETag
// is the old version's, so a client that sends it back with If-Match cannot
// overwrite the new one.
TEST_F(WebdavCurlTest, GetTagsTheBodyWithTheVersionItDownloaded) {
  const nlohmann::json first = stack_.drive().add_file("Jobs/plan.txt", "version one");
  const std::string old_etag = first["etag"].get<std::string>();
  const std::string route =
      stack_.drive().drive_prefix() + "files/" + first["entity_id"].get<std::string>() + "/content";
  stack_.cloud().on("GET", route, [this](const RecordedRequest&) {
    stack_.drive().add_file("Jobs/plan.txt", "version two");
    return Reply{.body = "version one", .content_type = "application/octet-stream"};
  });

  RawAnswer got = curl("Jobs/plan.txt", {});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "version one");
  EXPECT_EQ(got.header("ETag"), "\"" + old_etag + "\"");

  const fs::path edit = dir_ / "edit.txt";
  std::ofstream(edit, std::ios::binary) << "edited from version one";
  RawAnswer put =
      curl("Jobs/plan.txt", {"--upload-file", edit.string(), "--header", "If-Match: " + got.header("ETag")});
  EXPECT_EQ(put.status, 412);
  EXPECT_EQ(stack_.drive().content("Jobs/plan.txt"), "version two");
}

// A pinned file read through the drive while the service is silent (it
// takes connections and never answers, like a stopped one): the read asks
// the service whether its offline copy is current, and without an answer
// within the time-out its content comes from the offline copy, on the
// workers and on the blocking path alike. Its stat, online, is the
// service's to answer: it waits for the time-out and fails, and the drive
// stays online (only a listing or a change sync decides that).
TEST_F(WebdavCurlTest, APinnedFileIsReadFromTheCacheWhileTheServiceIsSilent) {
  const std::string content = pattern(5000);
  stack_.drive().add_file("Projects/Site/Day 1/plan.pdf", content);
  ASSERT_TRUE(stack_.cache().pins().pin("Projects/Site").has_value());
  auto stored = stack_.engine()->cache_folder("Projects/Site");
  ASSERT_TRUE(stored.has_value()) << stored.error().chain();

  SilentPort silent;
  sync::EngineOptions options;
  options.temp_dir = stack_.root() / "tmp";
  auto engine = sync::DriveEngine::create(
      std::make_shared<api::ApiClient>(fmt::format("https://127.0.0.1:{}/api/v1", silent.port()), "t", "c1",
                                       http::Settings{.total_timeout = std::chrono::milliseconds(300)}),
      stack_.shared_cache(), options);
  ASSERT_TRUE(engine->is_online());
  WebdavServer quick(webdav::engine_backend(engine));
  WebdavServer blocking(std::make_shared<BlockingOnly>(webdav::engine_backend(engine)));

  struct Case {
    const char* request;
    int status;
    std::string body;  // empty: not compared
  };
  const Case reads[] = {
      {"GET {}/Projects/Site/Day%201/plan.pdf HTTP/1.1\r\n\r\n", 200, content},
      {"GET {}/Projects/Site/Day%201/plan.pdf HTTP/1.1\r\nRange: bytes=100-199\r\n\r\n", 206, content.substr(100, 100)},
  };
  const Case stats[] = {
      {"PROPFIND {}/Projects/Site/Day%201/plan.pdf HTTP/1.1\r\nDepth: 0\r\n\r\n", 503, ""},
      {"HEAD {}/Projects/Site/Day%201/plan.pdf HTTP/1.1\r\n\r\n", 404, ""},
  };
  const auto run = [](const WebdavServer& server, const Case& c, const char* side) {
    const std::string request = fmt::format(fmt::runtime(c.request), server.prefix());
    SCOPED_TRACE(fmt::format("{}: {}", side, request.substr(0, request.find("\r\n"))));
    RawAnswer answer = exchange(server.port(), request);
    EXPECT_EQ(answer.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  };
  for (const Case& c : reads) {
    run(quick, c, "workers");
    run(blocking, c, "blocking path");
  }
  EXPECT_TRUE(silent.called());
  for (const Case& c : stats) run(quick, c, "workers");
  EXPECT_TRUE(engine->is_online());
}

}  // namespace
}  // namespace drive_core::testing
