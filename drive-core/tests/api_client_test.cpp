// The cloud API client against the fake cloud service over real HTTP(S);
// the bound of a content download is api_download_bound_test's.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "test_files.hpp"

namespace drive_core::api {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;

// The bearer token every request must carry; the failure tests also check that it never shows up
// in an error chain.
const char* kToken = "tok-SECRET-123";
// Routes are registered relative to the fake's base URL, while the recorded targets carry the full
// path, as the expected targets of the wire-form test spell out.
const std::string kDrive = "/companies/c1/drive/";

// The name is the text after the last slash, or the whole path when there is none: "Jobs/a b.pdf"
// gives "a b.pdf", and "a" gives "a". Only the fields these tests need are filled in, with fixed
// entity id and etag.
nlohmann::json node_json(const std::string& path, const std::string& type = "file") {
  auto slash = path.rfind('/');
  return {{"name", slash == std::string::npos ? path : path.substr(slash + 1)},
          {"path", path},
          {"type", type},
          {"entity_type", "project_file"},
          {"entity_id", "f-1"},
          {"etag", "e1"}};
}

// Each test gets its own fake cloud and its own temporary directory, which TearDown removes with
// everything in it.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps concurrent test runs from sharing or deleting each other's files.
    dir_ = fs::temp_directory_path() / ("api-test-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The base URL is given with trailing slashes on purpose, so every test also relies on the
  // client trimming them. Only the CA file is overridden, so the caller's timeouts survive; an
  // empty CA path (plain HTTP) becomes nullopt rather than an empty file name.
  ApiClient client(http::Settings settings = {}) {
    settings.ca_file = cloud_.ca_file().empty() ? std::nullopt : std::optional(cloud_.ca_file());
    return ApiClient(cloud_.base_url() + "///", kToken, "c1", settings);
  }
  // Returns an empty record, after a failed expectation, instead of calling back() on an empty
  // vector.
  RecordedRequest last() {
    auto all = cloud_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }
  static std::string read(const std::filesystem::path& p) { return testing::read_file(p); }

  FakeCloud cloud_;
  fs::path dir_;
};

// Each call is checked at the wire: method, target with its query encoding, JSON body,
// Content-Type and the headers every request shares.
TEST_F(ApiClientTest, RequestsCarryTheirExactWireForm) {
  cloud_.on("GET", kDrive + "tree",
            Reply{.body = FakeCloud::envelope({{"path", "Jobs"},
                                               {"nodes", nlohmann::json::array()},
                                               {"page", 2},
                                               {"per_page", 100},
                                               {"total", 0},
                                               {"has_more", false}})});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(node_json("Jobs/a b.pdf"))});
  cloud_.on("GET", kDrive + "changes",
            Reply{.body = FakeCloud::envelope({{"nodes", nlohmann::json::array()}, {"has_more", false}})});
  cloud_.on("POST", kDrive + "folders", Reply{.body = FakeCloud::envelope(node_json("Jobs/New", "folder"))});
  cloud_.on("PATCH", kDrive + "nodes", Reply{.body = FakeCloud::envelope(node_json("Jobs/b.pdf"))});
  cloud_.on("DELETE", kDrive + "nodes", Reply{.body = R"({"success":true,"data":{"deleted":1}})"});

  ApiClient api = client();
  // The path is query-encoded: '/' becomes %2F, a space '+', '&' %26, giving
  // "path=Jobs%2FSmith+%26+Co".
  ASSERT_TRUE(api.tree_page("Jobs/Smith & Co", 2).has_value());
  ASSERT_TRUE(api.resolve_path("Jobs/a b.pdf").has_value());
  ASSERT_TRUE(api.changes_page(std::nullopt).has_value());
  // Without a cursor only limit=500 is sent; the cursor "cur/1+2" becomes "cur%2F1%2B2", so its
  // literal '+' is not read back as a space.
  ASSERT_TRUE(api.changes_page("cur/1+2").has_value());
  // The quotes in the name must come out JSON-escaped in the body, not break it.
  ASSERT_TRUE(api.create_folder("Jobs", "New \"x\"").has_value());
  ASSERT_TRUE(api.move_node("Jobs/a.pdf", "Jobs/b.pdf").has_value());
  ASSERT_TRUE(api.delete_node("Jobs/b.pdf").has_value());

  struct Expected {
    std::string method;
    std::string target;
    std::string body;
    std::string content_type;
  };
  const std::string t = "/api/v1/companies/c1/drive/";
  const Expected expected[] = {
      {"GET", t + "tree?path=Jobs%2FSmith+%26+Co&page=2", "", ""},
      {"GET", t + "resolve?path=Jobs%2Fa+b.pdf", "", ""},
      {"GET", t + "changes?limit=500", "", ""},
      {"GET", t + "changes?limit=500&cursor=cur%2F1%2B2", "", ""},
      {"POST", t + "folders", R"({"name":"New \"x\"","path":"Jobs"})", "application/json"},
      {"PATCH", t + "nodes", R"({"from_path":"Jobs/a.pdf","to_path":"Jobs/b.pdf"})", "application/json"},
      {"DELETE", t + "nodes?path=Jobs%2Fb.pdf", "", ""},
  };
  auto requests = cloud_.requests();
  // Asserting the count first keeps the index loop from reading past the expected table.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const RecordedRequest& r = requests[i];
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.body, expected[i].body);
    // Requests without a body expect an empty Content-Type, so a stray header on a GET or DELETE
    // fails here.
    EXPECT_EQ(r.header("Content-Type"), expected[i].content_type) << r.target;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("User-Agent"), "Corvane-Drive/1.0");
    // An Expect header would make the server side answer with an interim reply before the body is
    // sent; none of these requests may carry one.
    EXPECT_FALSE(r.has_header("Expect"));
  }
}

// The company id is percent-encoded as a single segment: '.' to %2E, '/' to %2F, a space to %20,
// so "../c 1" cannot climb out of its place in the path. A base of only slashes trims to empty.
TEST_F(ApiClientTest, CompanyIdIsOnePathSegment) {
  ApiClient api(cloud_.base_url(), kToken, "../c 1");
  EXPECT_EQ(api.drive_url("tree"), cloud_.base_url() + "/companies/%2E%2E%2Fc%201/drive/tree");
  EXPECT_EQ(ApiClient("https://h/api/v1///", kToken, "c").base_url(), "https://h/api/v1");
  EXPECT_EQ(ApiClient("///", kToken, "c").base_url(), "");
}

// The kind must come from the status alone; the 5 second total timeout would end the call first if
// the client tried to read the stalled bodies.
TEST_F(ApiClientTest, AuthExpiredAndNotFoundWithoutWaitingForTheBody) {
  // The bodies stall after their first bytes: reading them would run into
  // the time-out instead of answering by kind.
  cloud_.on("GET", kDrive + "tree", Reply{.status = 401, .body = "not json at all", .stall_after = 3});
  cloud_.on("GET", kDrive + "resolve", Reply{.status = 404, .body = "{\"succ", .stall_after = 2});
  ApiClient api = client(http::Settings{.total_timeout = std::chrono::seconds(5)});

  auto tree = api.tree_page("", 1);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().kind(), ErrorKind::AuthExpired);
  EXPECT_EQ(tree.error().message(), "session expired \u2014 sign in again");

  auto resolved = api.resolve_path("missing");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(resolved.error().message(), "drive path not found");
}

// Each case replaces the route's reply before the same call, so one client sees every failure in
// turn.
TEST_F(ApiClientTest, ReplyFailuresAndTheirMessages) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // A non-JSON body is quoted with its status; an error envelope gives its own message; a success
  // without data, or with a data object of only name and path, is refused, the latter quoting the
  // body as received, trailing space included.
  const Case cases[] = {
      {Reply{.status = 500, .body = "upstream broke", .content_type = "text/plain"},
       "API returned invalid JSON (500 Internal Server Error): upstream broke"},
      {Reply{.status = 403, .body = FakeCloud::failure("You may not")}, "You may not"},
      {Reply{.status = 200, .body = R"({"success":true})"}, "missing data (status 200 OK)"},
      {Reply{.status = 200, .body = R"({"success":true,"data":{"name":"a","path":"a"}} )"},
       "API returned invalid JSON (200 OK): {\"success\":true,\"data\":{\"name\":\"a\",\"path\":\"a\"}} "},
  };
  ApiClient api = client();
  for (const Case& c : cases) {
    cloud_.on("GET", kDrive + "resolve", c.reply);
    auto r = api.resolve_path("a");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().has(ErrorKind::AuthExpired));
    // Whatever the failure, the chain may not carry the bearer token.
    EXPECT_THAT(r.error().chain(), Not(HasSubstr(kToken)));
  }
}

// cut_after closes the connection 10 bytes into the body: that is an Http failure of reading, not
// a parse failure.
TEST_F(ApiClientTest, BodyCutOffAfterTheHeadIsAReadFailure) {
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(node_json("a")), .cut_after = 10});
  auto r = client().resolve_path("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read API response");
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

// A 3 second delay against a 200 ms total limit must end as Timeout, reported as such rather than
// as a failed read of the reply.
TEST_F(ApiClientTest, TimeOutsEndTheRequest) {
  cloud_.on("GET", kDrive + "resolve",
            Reply{.body = FakeCloud::envelope(node_json("a")), .delay = std::chrono::seconds(3)});
  auto r = client(http::Settings{.total_timeout = std::chrono::milliseconds(200)}).resolve_path("a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_THAT(r.error().chain(), Not(HasSubstr("read API response")));

  // Nothing listens on a port the fake gave up.
  int closed_port;
  {
    FakeCloud gone;
    closed_port = gone.port();
  }
  auto refused =
      ApiClient("http://127.0.0.1:" + std::to_string(closed_port) + "/api/v1", kToken, "c1").resolve_path("a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
}

// Unlike resolve, delete parses the envelope for any status: a 401 with an error envelope is that
// envelope's message of kind Other, never AuthExpired; a 404 with only success false gets "delete
// failed"; HTML is a Json error; a 500 with success true is a success whatever the data holds.
TEST_F(ApiClientTest, DeleteReadsTheEnvelopeWhateverTheStatus) {
  struct Case {
    Reply reply;
    std::string error;  // empty: success
    ErrorKind kind;
  };
  const Case cases[] = {
      {Reply{.status = 401, .body = FakeCloud::failure("token revoked")}, "token revoked", ErrorKind::Other},
      {Reply{.status = 404, .body = R"({"success":false})"}, "delete failed", ErrorKind::Other},
      {Reply{.status = 401, .body = "<html>", .content_type = "text/html"}, "syntax error", ErrorKind::Json},
      {Reply{.status = 500, .body = R"({"success":true,"data":[1,{"x":null}]})"}, "", ErrorKind::Other},
  };
  ApiClient api = client();
  for (const Case& c : cases) {
    cloud_.on("DELETE", kDrive + "nodes", c.reply);
    auto r = api.delete_node("a");
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_FALSE(r.error().has(ErrorKind::AuthExpired));
    EXPECT_FALSE(r.error().has(ErrorKind::NotFound));
  }
}

// Each envelope reply has the bound of its kind (small ones here, each
// kind its own): a body one byte longer fails by kind, announced with its
// length (the body, which stalls, is never read) or arriving in chunks
// without one, as an endless reply does. A body of exactly the bound is read.
TEST_F(ApiClientTest, RepliesLongerThanTheirBoundFailAsTooLarge) {
  // Small bounds keep the bodies small, and each kind differs from the others so a call checked
  // against the wrong bound fails.
  const ReplyLimits limits{.page = 64 * 1024, .node = 16 * 1024, .deletion = 32 * 1024};
  const fs::path local = dir_ / "a.txt";
  std::ofstream(local) << "a";
  // Keeps only the error, so calls with different payload types fit one std::function.
  const auto done = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
  };
  struct Call {
    std::string method;
    std::string endpoint;
    std::size_t bound;
    // Parses as the call's payload, so the first read at exactly the bound must succeed.
    std::string envelope;  // a reply that reads as the call's payload
    std::function<Result<void>(const ApiClient&)> call;
  };
  const std::string node = FakeCloud::envelope(node_json("a"));
  const std::string page = FakeCloud::envelope({{"path", ""},
                                                {"nodes", nlohmann::json::array({node_json("a")})},
                                                {"page", 1},
                                                {"per_page", 500},
                                                {"total", 1},
                                                {"has_more", false}});
  const std::string changes = FakeCloud::envelope({{"nodes", nlohmann::json::array()}, {"has_more", false}});
  const Call calls[] = {
      {"GET", "tree", limits.page, page, [&](const ApiClient& a) { return done(a.tree_page("", 1)); }},
      {"GET", "changes", limits.page, changes, [&](const ApiClient& a) { return done(a.changes_page(std::nullopt)); }},
      {"GET", "resolve", limits.node, node, [&](const ApiClient& a) { return done(a.resolve_path("a")); }},
      {"POST", "upload", limits.node, node,
       [&](const ApiClient& a) { return done(a.upload({.folder_path = "", .local_file = local, .name = "a"})); }},
      {"POST", "folders", limits.node, node, [&](const ApiClient& a) { return done(a.create_folder("", "a")); }},
      {"PATCH", "nodes", limits.node, node, [&](const ApiClient& a) { return done(a.move_node("b", "a")); }},
      {"DELETE", "nodes", limits.deletion, R"({"success":true,"data":{"deleted":1}})",
       [&](const ApiClient& a) { return a.delete_node("a"); }},
  };
  // The limits are passed to the constructor; the shared client() helper would use the default
  // ones.
  ApiClient api(cloud_.base_url(), kToken, "c1", {}, limits);
  for (const Call& c : calls) {
    const std::string route = kDrive + c.endpoint;
    const std::string what = c.method + " " + c.endpoint;
    std::string exact = c.envelope;
    // Spaces pad the envelope to exactly the bound, e.g. a node envelope of a couple of hundred
    // bytes grows to 16384. The envelope must be shorter than the bound, or resize would cut it
    // into invalid JSON and the first read would fail.
    exact.resize(c.bound, ' ');  // JSON white space may follow the envelope
    cloud_.on(c.method, route, Reply{.body = exact});
    Result<void> read = c.call(api);
    EXPECT_TRUE(read.has_value()) << what << ": " << read.error().chain();

    // One byte over the bound, still valid JSON.
    std::string over = exact + " ";
    for (const Reply& reply :
         {Reply{.body = over, .stall_after = 0}, Reply{.body = over, .pace_bytes = 4096, .chunked = true}}) {
      cloud_.on(c.method, route, reply);
      Result<void> r = c.call(api);
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge) << what << ": " << r.error().chain();
      EXPECT_EQ(r.error().message(), "read API response") << what;
      EXPECT_THAT(r.error().chain(), HasSubstr(fmt::format("API reply larger than {} bytes", c.bound))) << what;
      // Frees the stalled reply of this round so it does not hold on into the next one.
      cloud_.release_stalled();
    }
  }
}

// The largest real page (500 entries, 255-character names in paths of about
// 2,000 characters, every character written as a \u escape) stays far below
// the bound of a page, and is read whole.
TEST_F(ApiClientTest, TheLargestRealPageIsWellWithinItsBound) {
  // Each letter is two bytes of UTF-8 but six once escaped: 248 letters are 496 bytes raw and 1488
  // in the reply.
  const auto letters = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xC3\xA9";  // U+00E9, six bytes as "\u00e9"
    return out;
  };
  // Seven segments of 248 letters joined by six slashes make 1742 characters; with a slash and a
  // 255-character name a node path has 1998.
  std::string folder = letters(248);
  for (int depth = 1; depth < 7; ++depth) folder += "/" + letters(248);
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) {
    // The zero-padded index, e.g. 7 as "00007", makes each of the 500 names distinct and exactly
    // 255 characters long.
    std::string name = letters(250) + fmt::format("{:05}", i);
    nlohmann::json entry = node_json(folder + "/" + name);
    entry["mime_type"] = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    entry["size"] = 9'007'199'254'740'991;
    entry["updated_at"] = "2026-01-31T23:59:59.999999+00:00";
    entry["created_at"] = "2026-01-31T23:59:59.999999+00:00";
    entry["scope"] = "project";
    entry["etag"] = std::string(64, 'f');
    entry["entity_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
    nodes.push_back(std::move(entry));
  }
  const nlohmann::json data = {{"path", folder},  {"nodes", nodes}, {"page", 1},
                               {"per_page", 500}, {"total", 500},   {"has_more", false}};
  // ensure_ascii writes every non-ASCII character as an escape, the largest form the page can
  // take.
  const std::string body = nlohmann::json{{"success", true}, {"data", data}}.dump(-1, ' ', /*ensure_ascii=*/true);
  // A quarter of the page bound, and a sixtieth-fourth of the node bound, leave a wide margin
  // rather than a near miss.
  EXPECT_LT(body.size(), kMaxPageReplyBytes / 4);
  const nlohmann::json one_node = {{"success", true}, {"data", nodes[0]}};
  EXPECT_LT(one_node.dump(-1, ' ', true).size(), kMaxNodeReplyBytes / 64);

  cloud_.on("GET", kDrive + "tree", Reply{.body = body});
  auto page = client().tree_page("Docs", 1);
  ASSERT_TRUE(page.has_value()) << page.error().chain();
  EXPECT_EQ(page->nodes.size(), 500u);
}

TEST_F(ApiClientTest, UploadSendsPartsInOrderAndStreamsTheFile) {
  cloud_.on("POST", kDrive + "upload", Reply{.body = FakeCloud::envelope(node_json("Jobs/plan.pdf"))});
  const fs::path local = dir_ / "plan.PDF";
  // Three MiB and 17 bytes, each byte i*31 truncated to a char, so a dropped, repeated or shifted
  // byte changes the content compared below.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::ofstream(local, std::ios::binary) << content;

  ApiClient api = client();
  // The local file's upper-case extension does not matter: the sent filename is `name`.
  ASSERT_TRUE(api.upload({.folder_path = "Jobs", .local_file = local, .name = "plan.pdf"}).has_value());
  ASSERT_TRUE(api.upload({.folder_path = "",
                          .local_file = local,
                          .name = "Plan v2.pdf",
                          .replace_path = "Plan v2.pdf",
                          .if_match = "e1"})
                  .has_value());

  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto names = [](const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& p : r.parts) out.push_back(p.name);
    return out;
  };
  // Parts come in a fixed order, and replace_path and if_match are appended only when set.
  EXPECT_EQ(names(requests[0]), (std::vector<std::string>{"path", "name", "file"}));
  EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"path", "name", "file", "replace_path", "if_match"}));
  const auto& first = requests[0].parts;
  EXPECT_EQ(first[0].content, "Jobs");
  EXPECT_EQ(first[1].content, "plan.pdf");
  EXPECT_EQ(first[2].filename, "plan.pdf");
  EXPECT_EQ(first[2].content_type, "application/pdf");
  EXPECT_TRUE(first[2].content == content);
  EXPECT_THAT(requests[0].header("Content-Type"), HasSubstr("multipart/form-data; boundary="));
  // An empty folder path is still sent, as an empty part.
  EXPECT_EQ(requests[1].parts[0].content, "");
  EXPECT_EQ(requests[1].parts[2].filename, "Plan v2.pdf");
  EXPECT_EQ(requests[1].parts[3].content, "Plan v2.pdf");
  EXPECT_EQ(requests[1].parts[4].content, "e1");

  // A missing local file fails as Io before anything useful is sent.
  auto missing = api.upload({.folder_path = "Jobs", .local_file = dir_ / "gone.bin", .name = "gone.bin"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

class DownloadTest : public ApiClientTest {
 protected:
  // Built through drive_url, so the download uses the same absolute URL the client forms for other
  // calls.
  std::string url() { return client().drive_url("files/f-1/content"); }
  fs::path dest() { return dir_ / "download"; }
};

TEST_F(DownloadTest, StreamsTheBodyToTheFile) {
  std::string content(5 * 1024 * 1024 + 3, 'z');
  content[12345] = 'q';
  cloud_.on("GET", kDrive + "files/f-1/content", Reply{.body = content, .content_type = "application/pdf"});
  // The stale content is longer than nothing, so a download that wrote into the old file without
  // truncating it would leave bytes behind.
  std::ofstream(dest()) << "stale content that is longer than nothing";
  ASSERT_TRUE(client().download_to_file(url(), dest(), std::int64_t(content.size())).has_value());
  EXPECT_TRUE(read(dest()) == content);
  EXPECT_EQ(last().header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(DownloadTest, EmptyBodyLeavesAnEmptyFile) {
  cloud_.on("GET", kDrive + "files/f-1/content", Reply{.body = ""});
  ASSERT_TRUE(client().download_to_file(url(), dest(), 0).has_value());
  ASSERT_TRUE(fs::exists(dest()));
  EXPECT_EQ(fs::file_size(dest()), 0u);
}

// Each case first writes a file at the destination; afterwards nothing may exist there, not even
// the file from before.
TEST_F(DownloadTest, EveryFailureLeavesNoFile) {
  struct Case {
    const char* what;
    Reply reply;
    std::string message;
    ErrorKind kind;
  };
  // Cases with an empty message check only the kind: a reply cut off is Http, one that stalls past
  // the 300 ms stall limit is Timeout, well before the 10 second total.
  const Case cases[] = {
      {"404", Reply{.status = 404, .body = FakeCloud::failure("gone")}, "download failed: 404 Not Found",
       ErrorKind::Other},
      {"500", Reply{.status = 500, .body = "x"}, "download failed: 500 Internal Server Error", ErrorKind::Other},
      {"401 stalled", Reply{.status = 401, .body = "xxxx", .stall_after = 1}, "session expired \u2014 sign in again",
       ErrorKind::AuthExpired},
      {"cut off", Reply{.body = std::string(100000, 'a'), .cut_after = 5000}, "", ErrorKind::Http},
      {"stalled", Reply{.body = std::string(100000, 'a'), .stall_after = 5000}, "", ErrorKind::Timeout},
  };
  ApiClient api = client(
      http::Settings{.total_timeout = std::chrono::seconds(10), .stall_timeout = std::chrono::milliseconds(300)});
  for (const Case& c : cases) {
    cloud_.on("GET", kDrive + "files/f-1/content", c.reply);
    std::ofstream(dest()) << "there before";
    // No expected size is given, so failures must be found without comparing lengths.
    auto r = api.download_to_file(url(), dest(), std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().chain();
    EXPECT_FALSE(fs::exists(dest())) << c.what;
    cloud_.release_stalled();
  }
}

// The parent folder does not exist, so creating the file fails as Io with the full path in the
// message.
TEST_F(DownloadTest, UncreatableDestinationNamesThePath) {
  cloud_.on("GET", kDrive + "files/f-1/content", Reply{.body = "abc"});
  fs::path bad = dir_ / "no-such-folder" / "f";
  auto r = client().download_to_file(url(), bad, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "create download " + bad.string());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST_F(DownloadTest, SlowButMovingDownloadIsNotCutByTheTotalLimit) {
  // Content transfers are bounded by stalls, not by the total limit.
  cloud_.on("GET", kDrive + "files/f-1/content", Reply{.body = "slow", .delay = std::chrono::milliseconds(600)});
  // The 600 ms delay exceeds the 200 ms total but not the 5 second stall limit, and the download
  // must still complete.
  ApiClient api =
      client(http::Settings{.total_timeout = std::chrono::milliseconds(200), .stall_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(api.download_to_file(url(), dest(), 4).has_value());
  EXPECT_EQ(read(dest()), "slow");
}

// Once an upload's body is sent, its reply has the total limit of every
// other reply: one that trickles a byte a second is cut there, though it
// never stalls.
TEST_F(ApiClientTest, AnUploadsTricklingReplyEndsAtTheTotalLimit) {
  const fs::path local = dir_ / "plan.pdf";
  std::ofstream(local) << "plan";
  // With a 1.5 second total and a 5 second stall limit, only the total limit can end this reply.
  cloud_.on("POST", kDrive + "upload",
            Reply{.body = FakeCloud::envelope(node_json("Jobs/plan.pdf")), .pace = std::chrono::seconds(1)});
  ApiClient api = client(
      http::Settings{.total_timeout = std::chrono::milliseconds(1500), .stall_timeout = std::chrono::seconds(5)});
  const auto start = std::chrono::steady_clock::now();
  auto r = api.upload({.folder_path = "Jobs", .local_file = local, .name = "plan.pdf"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().chain();
  // Four seconds leaves room for scheduling while staying far below the time the whole trickling
  // reply would take.
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  ASSERT_EQ(cloud_.requests().size(), 1u);
  // All three parts arrived, so the body was sent in full before the reply ran into the limit.
  EXPECT_EQ(cloud_.requests()[0].parts.size(), 3u);
}

// The fake serves HTTPS with its own authority, which no client trusts unless given its CA file.
class HttpsApiClientTest : public ::testing::Test {
 protected:
  FakeCloud cloud_{FakeCloud::Scheme::Https};
};

TEST_F(HttpsApiClientTest, TrustsOnlyTheConfiguredAuthority) {
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(node_json("a"))});
  ApiClient trusted(cloud_.base_url(), kToken, "c1", http::Settings{.ca_file = cloud_.ca_file()});
  auto ok = trusted.resolve_path("a");
  ASSERT_TRUE(ok.has_value()) << ok.error().chain();
  EXPECT_EQ(ok->path, "a");

  // Without the CA file the TLS handshake fails as Http.
  ApiClient untrusted(cloud_.base_url(), kToken, "c1");
  auto refused = untrusted.resolve_path("a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
  // Only the trusted client's request was recorded; the refused one never reached the fake's
  // handlers.
  EXPECT_EQ(cloud_.requests().size(), 1u);
}

}  // namespace
}  // namespace drive_core::api
