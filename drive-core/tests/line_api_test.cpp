// The connectors' cloud call over real HTTPS against the fake cloud service.

#include "connectors/line_api.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_cloud.hpp"
#include "test_files.hpp"

namespace drive_core::connectors {
namespace {

namespace fake = drive_core::testing;
using fake::FakeCloud;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The token sent with every call; the header test expects it back as "Bearer tok-4d2e9a", and the
// timeout test checks that no error text contains it.
constexpr std::string_view kToken = "tok-4d2e9a";

// Builds a client from the line API settings with the given total time limit, and makes it trust
// the fake cloud's CA file so that the HTTPS handshake verifies. The timeout tests pass 1s and the
// upload test passes kJobLineTimeout.
http::Client client_for(const FakeCloud& cloud, std::chrono::seconds total = kSlabLineTimeout) {
  http::Settings settings = line_api_settings(total);
  settings.ca_file = cloud.ca_file();
  return http::Client(settings);
}

// A JSON POST to the fake cloud's base URL with `path` appended as given, so "/x" becomes
// base_url() + "/x". Callers may still replace the URL, as the refused-connection test does.
http::Request post_json(const FakeCloud& cloud, std::string path, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = cloud.base_url() + path;
  request.body = std::move(body);
  request.body_content_type = "application/json";
  return request;
}

// When `data` is set, the call must succeed with exactly that JSON. Otherwise `error` is the whole
// expected error chain. `name` becomes the test's name suffix.
struct ReplyCase {
  std::string name;
  int status;
  std::string body;
  std::optional<nlohmann::json> data;  // success with this data
  std::string error;                   // else this error text
};

class LineApiReplyTest : public ::testing::TestWithParam<ReplyCase> {};

// Every case goes through a real HTTPS exchange, so the status and the body
// are the ones libcurl delivered.
TEST_P(LineApiReplyTest, FollowsTheReplyRule) {
  const ReplyCase& c = GetParam();
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("POST", "/companies/c1/slabsmith/sync", Reply{.status = c.status, .body = c.body});
  http::Client client = client_for(cloud);

  Result<nlohmann::json> result =
      call_line_api(client, kSlabSmithLabel, kToken, post_json(cloud, "/companies/c1/slabsmith/sync", "{}"));

  // On failure the test also checks that the error is not of the AuthExpired kind, so even the 401
  // case stays a plain line API error.
  if (c.data) {
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(*result, *c.data);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.error);
    EXPECT_FALSE(result.error().has(ErrorKind::AuthExpired));
  }
}

// Together the cases give the rule. A call succeeds only when the status is 200 to 299 and the
// body is an object whose "success" is the boolean true; a missing "data" then reads as null.
// Anything else fails as "<label> line API <status> <reason>: <message>". The message is taken
// only when it is a string, even an empty one, and is "no message" otherwise. For example, 300
// fails even with success true, and 299 shows "<unknown status code>" as its reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineApiReplyTest,
    ::testing::Values(
        ReplyCase{"data", 200, R"({"success":true,"data":{"upserted":3}})", nlohmann::json{{"upserted", 3}}, ""},
        ReplyCase{"no_data_is_null", 200, R"({"success":true})", nlohmann::json(nullptr), ""},
        ReplyCase{"created", 201, R"({"success":true,"data":[1,2]})", nlohmann::json{1, 2}, ""},
        ReplyCase{"status_299_succeeds", 299, R"({"success":true,"data":"x"})", nlohmann::json("x"), ""},
        ReplyCase{"status_300_fails", 300, R"({"success":true,"data":"x"})", std::nullopt,
                  "SlabSmith line API 300 Multiple Choices: no message"},
        ReplyCase{"empty_body", 200, "", std::nullopt, "SlabSmith line API 200 OK: no message"},
        ReplyCase{"html_body", 502, "<html>bad gateway</html>", std::nullopt,
                  "SlabSmith line API 502 Bad Gateway: no message"},
        ReplyCase{"cut_json", 200, R"({"success":true,"data":{)", std::nullopt,
                  "SlabSmith line API 200 OK: no message"},
        ReplyCase{"success_as_text", 200, R"({"success":"true","message":"odd"})", std::nullopt,
                  "SlabSmith line API 200 OK: odd"},
        ReplyCase{"success_as_number", 200, R"({"success":1})", std::nullopt, "SlabSmith line API 200 OK: no message"},
        ReplyCase{"success_false_with_message", 200, R"({"success":false,"message":"bad slab"})", std::nullopt,
                  "SlabSmith line API 200 OK: bad slab"},
        ReplyCase{"server_error_saying_success", 500, R"({"success":true,"data":{}})", std::nullopt,
                  "SlabSmith line API 500 Internal Server Error: no message"},
        ReplyCase{"unauthorized", 401, R"({"success":false,"message":"token revoked"})", std::nullopt,
                  "SlabSmith line API 401 Unauthorized: token revoked"},
        ReplyCase{"empty_message_kept", 422, R"({"success":false,"message":""})", std::nullopt,
                  "SlabSmith line API 422 Unprocessable Entity: "},
        ReplyCase{"message_not_text", 400, R"({"success":false,"message":{"x":1}})", std::nullopt,
                  "SlabSmith line API 400 Bad Request: no message"},
        ReplyCase{"array_body", 200, R"([{"success":true}])", std::nullopt, "SlabSmith line API 200 OK: no message"},
        ReplyCase{"bare_string_body", 200, R"("success")", std::nullopt, "SlabSmith line API 200 OK: no message"},
        ReplyCase{"unregistered_status", 299, R"({"success":false})", std::nullopt,
                  "SlabSmith line API 299 <unknown status code>: no message"}),
    [](const auto& info) { return info.param.name; });

// A JSON POST and a multipart upload each carry the same token, Accept and User-Agent headers. A
// reply of {"success":true} with no data reads as null.
TEST(LineApiTest, SendsTokenAcceptAndUserAgentWithJsonAndMultipartBodies) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("POST", "/companies/c1/lt3raptor/sync",
           Reply{.body = FakeCloud::envelope({{"matched", nlohmann::json::array()}})});
  cloud.on("POST", "/companies/c1/lt3raptor/file", Reply{.body = R"({"success":true})"});
  http::Client client = client_for(cloud, kJobLineTimeout);
  // The file is removed right after the upload call, before any ASSERT can return early, so a
  // failing check does not leave it in the temp folder.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "line-api-page.dxf";
  fake::write_file(file, "0\nSECTION\n");

  auto synced = call_line_api(client, kLt3RaptorLabel, kToken,
                              post_json(cloud, "/companies/c1/lt3raptor/sync", R"({"jobs":[]})"));
  http::Request upload;
  upload.method = "POST";
  upload.url = cloud.base_url() + "/companies/c1/lt3raptor/file";
  upload.form = {{.name = "job_id", .value = "j1"},
                 {.name = "key", .value = "page:1"},
                 {.name = "file", .file = file, .filename = "Job 1.dxf"}};
  auto uploaded = call_line_api(client, kLt3RaptorLabel, kToken, upload);
  std::filesystem::remove(file);

  ASSERT_TRUE(synced) << synced.error().chain();
  ASSERT_TRUE(uploaded) << uploaded.error().chain();
  EXPECT_EQ(*synced, (nlohmann::json{{"matched", nlohmann::json::array()}}));
  EXPECT_TRUE(uploaded->is_null());
  // Requests are checked in the order they were sent: index 0 is the JSON sync and index 1 is the
  // three-part upload, whose file part carries the file's bytes and the given filename.
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& seen : requests) {
    EXPECT_EQ(seen.header("Authorization"), "Bearer tok-4d2e9a");
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.header("User-Agent"), "Corvane-Drive/1.0");
  }
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"jobs":[]})");
  ASSERT_EQ(requests[1].parts.size(), 3u);
  EXPECT_EQ(requests[1].parts[0].name, "job_id");
  EXPECT_EQ(requests[1].parts[1].content, "page:1");
  EXPECT_EQ(requests[1].parts[2].filename, "Job 1.dxf");
  EXPECT_EQ(requests[1].parts[2].content, "0\nSECTION\n");
}

// Only the leading connector name in the error text depends on the label. The status, the reason
// and the message are the same for all three labels.
TEST(LineApiTest, LabelsNameTheirConnector) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("POST", "/x", Reply{.status = 404, .body = FakeCloud::failure("no such company")});
  http::Client client = client_for(cloud);
  for (auto [label, text] : {std::pair{kSlabSmithLabel, "SlabSmith line API 404 Not Found: no such company"},
                             std::pair{kSlabInventoryLabel, "Slab Inventory line API 404 Not Found: no such company"},
                             std::pair{kLt3RaptorLabel, "LT3Raptor line API 404 Not Found: no such company"}}) {
    auto result = call_line_api(client, label, kToken, post_json(cloud, "/x", "{}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), text);
  }
}

// A bound port that does not listen: the connection is refused.
int refused_port() {
  // The socket is bound once per process and then kept open without listening, so every call
  // returns the same port and no other socket can take it. Binding to port 0 lets the kernel
  // choose a port, and getsockname reads that port back.
  static int fd = -1;
  static int port = 0;
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("refused port");
    }
    port = ntohs(address.sin_port);
  }
  return port;
}

// A refused connection and a time-out come back as the HTTP client's own error kinds, Http and
// Timeout, without the line API prefix. The slow reply waits 3s against a 1s total.
TEST(LineApiTest, TransportFailuresComeBackAsTheHttpClientsError) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("POST", "/slow", Reply{.body = FakeCloud::envelope(1), .delay = 3s});
  http::Client client = client_for(cloud, 1s);

  http::Request refused = post_json(cloud, "/x", "{}");
  // Points the request at the loopback port that has no listener. Only the host and port matter
  // here, not the path.
  refused.url = fmt::format("https://127.0.0.1:{}/api/v1/x", refused_port());
  auto no_connection = call_line_api(client, kSlabSmithLabel, kToken, refused);
  auto too_slow = call_line_api(client, kSlabSmithLabel, kToken, post_json(cloud, "/slow", "{}"));

  ASSERT_FALSE(no_connection);
  EXPECT_EQ(no_connection.error().kind(), ErrorKind::Http);
  EXPECT_THAT(no_connection.error().chain(), StartsWith("error sending request: "));
  EXPECT_THAT(no_connection.error().chain(), Not(HasSubstr("line API")));
  ASSERT_FALSE(too_slow);
  EXPECT_EQ(too_slow.error().kind(), ErrorKind::Timeout);
  EXPECT_THAT(too_slow.error().chain(), Not(HasSubstr(kToken)));
}

// A reply cut short, or stalled past the 1s total, reads as a reply with no body. The status is
// kept and the message is "no message". The stalled case therefore ends as a 200 line API error,
// not as a Timeout.
TEST(LineApiTest, ABodyThatBreaksOffReadsAsNoBody) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  const std::string whole = FakeCloud::envelope(1);
  cloud.on("POST", "/cut-ok", Reply{.body = whole, .cut_after = whole.size() / 2});
  cloud.on("POST", "/cut-error", Reply{.status = 500, .body = R"({"message":"boom"})", .cut_after = 4});
  cloud.on("POST", "/stalled", Reply{.body = whole, .stall_after = 3});
  http::Client client = client_for(cloud, 1s);

  struct Case {
    const char* path;
    const char* chain;
  } cases[] = {
      {"/cut-ok", "SlabSmith line API 200 OK: no message"},
      {"/cut-error", "SlabSmith line API 500 Internal Server Error: no message"},
      {"/stalled", "SlabSmith line API 200 OK: no message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = call_line_api(client, kSlabSmithLabel, kToken, post_json(cloud, c.path, "{}"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
  }
  // Lets go of the reply the fake cloud is still holding back for "/stalled".
  cloud.release_stalled();
}

TEST(LineApiTest, AHugeReplyIsAClearErrorNotAMemoryHog) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  // The data string alone is kMaxLineReplyBytes long, so the envelope around it pushes the whole
  // reply just past the cap.
  std::string huge = R"({"success":true,"data":")" + std::string(kMaxLineReplyBytes, 'a') + R"("})";
  cloud.on("POST", "/huge", Reply{.body = huge});
  http::Client client = client_for(cloud);

  auto result = call_line_api(client, kSlabInventoryLabel, kToken, post_json(cloud, "/huge", "{}"));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(),
            fmt::format("Slab Inventory line API 200 OK: reply larger than {} bytes", kMaxLineReplyBytes));
}

// 200 KB of nesting, far under the size cap: a clear error, never a crash,
// whichever part of the reply is deep and whatever the status. A reply
// nested up to the limit still reads.
TEST(LineApiTest, ADeeplyNestedReplyIsAClearError) {
  // Writes `levels` openers and then `levels` closers; for example, nested(3, "[", "]") gives
  // "[[[]]]".
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += open;
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out;
  };
  // 100,000 levels is about 200 KB of brackets for arrays and about 600 KB for objects, since each
  // level adds `{"a":` and `}`.
  const std::string deep_arrays = nested(100'000, "[", "]");
  const std::string deep_objects = nested(100'000, R"({"a":)", "}");
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // The depth error replaces the message whatever the status and wherever the deep part sits: in
  // data, in an extra field, in an error detail, or as the bare body. The last case puts 126
  // arrays inside the envelope object, which makes 127 levels in all, and it still reads.
  const std::vector<Case> cases = {
      {200, R"({"success":true,"data":)" + deep_arrays + "}",
       "Slab Inventory line API 200 OK: reply nested deeper than 127 levels"},
      {200, R"({"success":true,"data":)" + deep_objects + "}",
       "Slab Inventory line API 200 OK: reply nested deeper than 127 levels"},
      {200, R"({"success":true,"data":1,"extra":)" + deep_arrays + "}",
       "Slab Inventory line API 200 OK: reply nested deeper than 127 levels"},
      {400, R"({"message":"no","detail":)" + deep_arrays + "}",
       "Slab Inventory line API 400 Bad Request: reply nested deeper than 127 levels"},
      {200, deep_arrays, "Slab Inventory line API 200 OK: reply nested deeper than 127 levels"},
      {200, R"({"success":true,"data":)" + nested(126, "[", "]") + "}", ""},
  };
  FakeCloud cloud(FakeCloud::Scheme::Https);
  http::Client client = client_for(cloud);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // Each case registers its own reply for "/deep" just before its call.
    cloud.on("POST", "/deep", Reply{.status = c.status, .body = c.body});
    auto result = call_line_api(client, kSlabInventoryLabel, kToken, post_json(cloud, "/deep", "{}"));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chain();
      // The data here is the outermost of the 126 nested arrays.
      EXPECT_TRUE(result->is_array());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().chain(), c.error);
    }
  }
}

}  // namespace
}  // namespace drive_core::connectors
