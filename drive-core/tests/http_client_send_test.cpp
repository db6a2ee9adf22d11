// The libcurl transport against a real in-process HTTP(S) server: what the
// server receives of a request, and what a sink is told of the reply.

#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "fake_cloud.hpp"
#include "http_client_fixture.hpp"

namespace drive_core::http {
namespace {

namespace fake = drive_core::testing;
using fake::FakeCloud;
using fake::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- What the server receives -----------------------------------------

TEST(HttpClientTest, SendsUserAgentAndOwnHeadersWithoutCurlDefaults) {
  FakeCloud cloud;
  cloud.on("GET", "/me", Reply{.body = "{}"});
  Client client(settings_for(cloud));
  Request request = get(cloud.base_url() + "/me");
  // The caller's own header must reach the server unchanged, alongside the client's fixed ones.
  request.headers.emplace_back("X-Request-Id", "42");

  Outcome out = exchange(client, request);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const fake::RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  // The user agent and the Authorization value are set by the client from its settings, not by the
  // request.
  EXPECT_EQ(seen.header("User-Agent"), "Corvane-Drive/1.0");
  EXPECT_EQ(seen.header("Authorization"), kToken);
  EXPECT_EQ(seen.header("X-Request-Id"), "42");
  // libcurl adds Expect and Accept-Encoding of its own accord in some cases; their absence shows
  // that the client suppresses those defaults.
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_FALSE(seen.has_header("Accept-Encoding"));
}

TEST(HttpClientTest, MethodsCarryTheirBodiesAndContentTypes) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
    std::string want_content_type;  // "" = no Content-Type header at all
    std::string want_length;        // "" = no Content-Length header at all
  };
  const std::string json = R"({"name":"Q3 report.pdf","parent":"f-1"})";
  const std::string size = std::to_string(json.size());
  // With no body, POST and PUT still announce Content-Length "0", while DELETE and GET send no
  // length at all. With the JSON body, every method sends its size as a decimal string and the
  // content type exactly as given, charset included.
  const Case cases[] = {
      {"POST", json, "application/json", "application/json", size},
      {"PATCH", json, "application/json", "application/json", size},
      {"PUT", json, "application/json; charset=utf-8", "application/json; charset=utf-8", size},
      {"DELETE", json, "application/json", "application/json", size},
      {"POST", std::nullopt, "", "", "0"},
      {"PUT", std::nullopt, "", "", "0"},
      {"DELETE", std::nullopt, "", "", ""},
      {"GET", std::nullopt, "", "", ""},
  };
  FakeCloud cloud;
  Client client(settings_for(cloud));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with body" : " without body"));
    // One server and one client serve every case, so requests are cleared first and requests()
    // then holds only this case's exchange.
    cloud.clear_requests();
    cloud.on(c.method, "/items/i-1", Reply{.status = 201, .body = R"({"ok":1})"});
    Request request = get(cloud.base_url() + "/items/i-1");
    request.method = c.method;
    request.body = c.body;
    request.body_content_type = c.content_type;

    Outcome out = exchange(client, request);

    ASSERT_TRUE(out.result) << out.result.error().chain();
    EXPECT_EQ(*out.result, 201);
    EXPECT_EQ(out.sink.body, R"({"ok":1})");
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    // Presence is checked apart from the value, so an empty-valued Content-Type could not pass for
    // a missing one.
    EXPECT_EQ(requests[0].has_header("Content-Type"), !c.want_content_type.empty());
    EXPECT_EQ(requests[0].header("Content-Type"), c.want_content_type);
    EXPECT_EQ(requests[0].header("Content-Length"), c.want_length);
  }
}

TEST(HttpClientTest, MultipartPartsArriveInOrderWithTheWholeFile) {
  TempDir dir;
  // The content is 3 MiB plus 17 bytes, so its size is not a whole number of any power-of-two
  // buffer, and a lost or repeated final piece would change it.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 17, 7);
  const auto file = dir.path() / "upload.bin";
  std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));

  FakeCloud cloud;
  Client client(settings_for(cloud));
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    cloud.clear_requests();
    cloud.on(method, "/files", Reply{.status = 201, .body = "{}"});
    Request request = get(cloud.base_url() + "/files");
    request.method = method;
    request.limit = TimeLimit::Stall;
    request.form = {
        text_part("metadata", R"({"parent":"f-1"})"),
        file_part("file", file, "Q3 report.pdf", "application/pdf"),
        text_part("checksum", "abc123"),
    };

    Outcome out = exchange(client, request);

    ASSERT_TRUE(out.result) << out.result.error().chain();
    EXPECT_EQ(*out.result, 201);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const fake::RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.method, method);
    EXPECT_THAT(seen.header("Content-Type"), StartsWith("multipart/form-data; boundary="));
    // Even for a multipart body of several megabytes, no Expect header is sent, so the upload does
    // not wait for an interim reply.
    EXPECT_FALSE(seen.has_header("Expect"));
    ASSERT_EQ(seen.parts.size(), 3u);
    EXPECT_EQ(seen.parts[0].name, "metadata");
    EXPECT_EQ(seen.parts[0].filename, "");
    EXPECT_EQ(seen.parts[0].content, R"({"parent":"f-1"})");
    EXPECT_EQ(seen.parts[1].name, "file");
    EXPECT_EQ(seen.parts[1].filename, "Q3 report.pdf");
    EXPECT_EQ(seen.parts[1].content_type, "application/pdf");
    // EXPECT_TRUE on == is used so that a mismatch prints only the size, not megabytes of bytes.
    EXPECT_TRUE(seen.parts[1].content == content)
        << "file content differs, " << seen.parts[1].content.size() << " bytes";
    EXPECT_EQ(seen.parts[2].name, "checksum");
    EXPECT_EQ(seen.parts[2].content, "abc123");
  }
}

TEST(HttpClientTest, UnreadableFilePartIsIoErrorNamingThePath) {
  TempDir dir;
  FakeCloud cloud;
  cloud.on("POST", "/files", Reply{.status = 201});
  Client client(settings_for(cloud));
  // A missing file and a folder both fail as Io errors whose message includes the path.
  for (const auto& path : {dir.path() / "missing.bin", dir.path()}) {
    SCOPED_TRACE(path.string());
    Request request = get(cloud.base_url() + "/files");
    request.method = "POST";
    request.form = {file_part("file", path, "a.bin", "application/octet-stream")};

    Outcome out = exchange(client, request);

    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::Io);
    EXPECT_THAT(out.result.error().message(), HasSubstr(path.string()));
  }
  // The server saw no request for either path, so an unreadable part fails before anything is
  // sent.
  EXPECT_TRUE(cloud.requests().empty());
}

// ---- Reply heads and bodies ------------------------------------------------

TEST(HttpClientTest, InterimHeadsAreSkipped) {
  FakeCloud cloud;
  cloud.on("POST", "/items", Reply{.status = 201, .body = "{}"});
  Client client(settings_for(cloud));
  Request request = get(cloud.base_url() + "/items");
  request.method = "POST";
  request.body = "{}";
  request.body_content_type = "application/json";
  // The server answers "100 Continue" first when asked to.
  request.headers.emplace_back("Expect", "100-continue");

  Outcome out = exchange(client, request);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  EXPECT_EQ(*out.result, 201);
  // The sink is told only of the final 201; the interim 100 head never reaches it.
  EXPECT_THAT(out.sink.heads, ElementsAre(201));
  EXPECT_EQ(out.sink.body, "{}");
}

// Records what a sink is told of the final head.
class LengthSink : public Collect {
 public:
  // The sink records the announced length, then returns Collect's on_head result, so Collect still
  // decides whether the body is taken.
  bool on_reply_head(int status, std::optional<std::uint64_t> length) override {
    lengths.push_back(length);
    return on_head(status);
  }
  std::vector<std::optional<std::uint64_t>> lengths;
};

TEST(HttpClientTest, ReportsTheAnnouncedLengthAndFollowsRedirectsOnlyWhenAsked) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  const std::string body = pattern_bytes(70'000, 7);
  cloud.on("GET", "/sized", Reply{.body = body});
  // The chunked reply announces no length, so the sink gets std::nullopt for it. /sized gets the
  // full 70000.
  cloud.on("GET", "/chunked", Reply{.body = body, .pace_bytes = 5'000, .chunked = true});
  cloud.on("GET", "/moved", Reply{.status = 302, .body = "see elsewhere", .headers = {{"Location", "/api/v1/sized"}}});
  cloud.on("GET", "/to-http",
           Reply{.status = 301,
                 .headers = {{"Location", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/api/v1/sized"}}});
  Client client(settings_for(cloud));

  struct Case {
    std::string path;
    bool follow;
    int status;
    std::optional<std::uint64_t> length;
    std::string body;
  } cases[] = {
      {"/sized", false, 200, body.size(), body},
      {"/chunked", false, 200, std::nullopt, body},
      {"/moved", false, 302, 13, "see elsewhere"},
      {"/moved", true, 200, body.size(), body},
  };
  for (const Case& c : cases) {
    Request request = get(cloud.base_url() + c.path);
    request.follow_redirects = c.follow;
    LengthSink sink;
    auto status = client.send(request, sink);
    ASSERT_TRUE(status) << c.path << ": " << status.error().chain();
    EXPECT_EQ(*status, c.status) << c.path;
    // When following, only the final head reaches the sink, so each case records exactly one
    // length.
    EXPECT_THAT(sink.lengths, ElementsAre(c.length)) << c.path;
    EXPECT_EQ(sink.body, c.body) << c.path;
  }

  // A redirect never leads from https to plain http.
  Request request = get(cloud.base_url() + "/to-http");
  request.follow_redirects = true;
  LengthSink sink;
  auto refused = client.send(request, sink);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has(ErrorKind::Http));
  // The https-to-http redirect fails as an Http error, and the sink is told of no head at all, not
  // even the 301.
  EXPECT_TRUE(sink.lengths.empty());
}

}  // namespace
}  // namespace drive_core::http
