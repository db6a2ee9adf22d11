// The libcurl transport against a real in-process HTTP(S) server: how an
// exchange ends early, fails and is bounded in time.

#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "closed_port.hpp"
#include "fake_cloud.hpp"
#include "http_client_fixture.hpp"
#include "watchdog.hpp"

namespace drive_core::http {
namespace {

namespace fake = drive_core::testing;
using fake::ClosedPort;
using fake::FakeCloud;
using fake::Reply;
using fake::Watchdog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

TEST(HttpClientTest, RefusedHeadEndsTheExchangeWithoutWaitingForTheBody) {
  FakeCloud cloud;
  // The body stalls until the fixture ends: only refusing it ends the exchange.
  cloud.on("GET", "/files/f-1/content", Reply{.status = 404, .body = std::string(1000, 'x'), .stall_after = 10});
  Settings settings = settings_for(cloud);
  settings.total_timeout = 3s;
  Client client(settings);
  Collect sink;
  sink.take_body = false;

  Outcome out = exchange(client, get(cloud.base_url() + "/files/f-1/content"), sink);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  EXPECT_EQ(*out.result, 404);
  EXPECT_THAT(out.sink.heads, ElementsAre(404));
  EXPECT_EQ(out.sink.body, "");
  EXPECT_LT(out.elapsed, 2s);
}

TEST(HttpClientTest, SinkErrorEndsTheExchangeAndIsTheResult) {
  FakeCloud cloud;
  cloud.on("GET", "/files/f-1/content",
           Reply{.body = pattern_bytes(2 * 1024 * 1024, 3), .content_type = "application/pdf"});
  Client client(settings_for(cloud));
  Collect sink;
  sink.fail_after = 1;

  Outcome out = exchange(client, get(cloud.base_url() + "/files/f-1/content"), sink);

  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), ErrorKind::Io);
  EXPECT_EQ(out.result.error().chain(), "disk full while saving");
  EXPECT_LT(out.sink.body.size(), 2u * 1024 * 1024);
}

// ---- Failures ---------------------------------------------------------------

TEST(HttpClientTest, TransportFailuresAreHttpErrorsWithoutSecrets) {
  struct Case {
    const char* name;
    Reply reply;
    bool refuse_connection = false;
  };
  const Case cases[] = {
      {"body cut off", Reply{.body = std::string(1000, 'x'), .cut_after = 100}},
      {"connection refused", Reply{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    ClosedPort closed;
    cloud.on("GET", "/files/f-1/content", c.reply);
    Client client(settings_for(cloud));
    const std::string origin =
        c.refuse_connection ? "http://127.0.0.1:" + std::to_string(closed.port()) : cloud.origin();

    Outcome out = exchange(client, get(origin + "/api/v1/files/f-1/content"));

    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::Http);
    EXPECT_THAT(out.result.error().message(), StartsWith("error sending request: "));
    EXPECT_THAT(out.result.error().chain(), Not(HasSubstr(kToken)));
    if (!c.refuse_connection) {
      EXPECT_EQ(out.sink.body, std::string(100, 'x'));
    }
  }
}

TEST(HttpClientTest, TimeLimits) {
  struct Case {
    const char* name;
    Reply reply;
    TimeLimit limit;
    std::chrono::milliseconds timeout;  // total or stall, as `limit` says
    bool succeeds;
    std::chrono::milliseconds at_most;
  };
  const std::string body(10, 'b');
  // Ten pieces 100 ms apart: about 900 ms in all, longer than the total
  // limit below, but never near the stall limit without a byte. That limit
  // is ten gaps wide: a loaded machine running the sanitizers can hold a
  // thread back for a few hundred milliseconds.
  const Reply slow_but_moving{.body = body, .pace = 100ms, .pace_bytes = 1};
  const Case cases[] = {
      {"total: reply too late", Reply{.body = body, .delay = 2s}, TimeLimit::Total, 200ms, false, 1500ms},
      {"total: moving body too long", slow_but_moving, TimeLimit::Total, 300ms, false, 1500ms},
      {"stall: moving body", slow_but_moving, TimeLimit::Stall, 1000ms, true, 5s},
      {"stall: body stops", Reply{.body = body, .stall_after = 3}, TimeLimit::Stall, 300ms, false, 2500ms},
      {"stall: reply too late", Reply{.body = body, .delay = 3s}, TimeLimit::Stall, 300ms, false, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.on("GET", "/files/f-1/content", c.reply);
    Settings settings = settings_for(cloud);
    (c.limit == TimeLimit::Total ? settings.total_timeout : settings.stall_timeout) = c.timeout;
    Client client(settings);
    Request request = get(cloud.base_url() + "/files/f-1/content");
    request.limit = c.limit;
    Watchdog watchdog(3s, [&] { cloud.release_stalled(); });

    Outcome out = exchange(client, request);

    if (c.succeeds) {
      ASSERT_TRUE(out.result) << out.result.error().chain();
      EXPECT_EQ(out.sink.body, body);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().kind(), ErrorKind::Timeout) << out.result.error().chain();
      // Not early; libcurl's own clock may round a millisecond or so down.
      EXPECT_GE(out.elapsed, c.timeout * 9 / 10);
    }
    EXPECT_LT(out.elapsed, c.at_most);
  }
}

// An upload's body goes out under the stall rule, however long it takes
// while it moves; from when it is all sent the reply has the total limit,
// so a reply that trickles a byte a second, or whose head never comes, is
// cut there. Here the stall limit is the longer one: only the total can end
// the failing cases in time.
TEST(HttpClientTest, AnUploadsReplyHasTheTotalLimitFromTheEndOfItsBody) {
  TempDir dir;
  const auto small = dir.path() / "small.bin";
  const auto large = dir.path() / "large.bin";
  std::ofstream(small, std::ios::binary) << "plan";
  // Far more than the two ends' socket buffers hold, so a server that does
  // not read keeps the sender waiting.
  const std::string content = pattern_bytes(12 * 1024 * 1024, 3);
  std::ofstream(large, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  struct Case {
    const char* name;
    const std::filesystem::path& file;
    std::chrono::milliseconds body_pause;  // before the server reads the body
    Reply reply;
    bool succeeds;
  };
  constexpr std::chrono::milliseconds kTotal = 1500ms;
  const Case cases[] = {
      {"reply trickles a byte a second", small, 0ms, Reply{.body = "{\"ok\":true}", .pace = 1s, .pace_bytes = 1},
       false},
      {"reply head never comes", small, 0ms, Reply{.body = "{}", .delay = 4s}, false},
      {"body slower than the total, prompt reply", large, 2500ms, Reply{.body = "{}"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.on("POST", "/upload", c.reply);
    cloud.pause_before_bodies(c.body_pause);
    Settings settings = settings_for(cloud);
    settings.total_timeout = kTotal;
    settings.stall_timeout = 5s;
    Client client(settings);
    Request request = get(cloud.base_url() + "/upload");
    request.method = "POST";
    request.limit = TimeLimit::StallThenTotal;
    request.form = {text_part("path", "Jobs"), file_part("file", c.file, "upload.bin", "application/octet-stream")};

    Outcome out = exchange(client, request);

    if (c.succeeds) {
      ASSERT_TRUE(out.result) << out.result.error().chain();
      EXPECT_GE(out.elapsed, c.body_pause);
      const auto requests = cloud.requests();
      ASSERT_EQ(requests.size(), 1u);
      ASSERT_EQ(requests[0].parts.size(), 2u);
      EXPECT_TRUE(requests[0].parts[1].content == content);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().kind(), ErrorKind::Timeout) << out.result.error().chain();
      EXPECT_EQ(out.result.error().message(),
                "error sending request: no complete reply within 1500 ms of the request body");
      EXPECT_GE(out.elapsed, kTotal * 9 / 10);
      // The limit is checked at least once a second; a loaded machine adds more.
      EXPECT_LT(out.elapsed, kTotal + 2s);
    }
  }
}

}  // namespace
}  // namespace drive_core::http
