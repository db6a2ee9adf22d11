// The in-process fake cloud service itself, through the libcurl transport:
// what it records, how it answers scripts, and how it ends.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The fake cloud itself ---------------------------------------------------

TEST(FakeCloudTest, RecordsDecodedPathAndQueryInSentOrder) {
  // The route is keyed without the /api/v1 prefix that the request carries. The cloud records the
  // decoded path, the raw target, and the query pairs in sent order, repeats included.
  FakeCloud cloud;
  cloud.on("GET", "/folders/Q3 reports/children", Reply{.body = FakeCloud::envelope({1, 2})});
  Client client(settings_for(cloud));
  // %2B decodes to '+' while a bare '+' decodes to a space, giving "a b+c". %26 gives "&", and
  // "flag" without '=' gets an empty value.
  const std::string target = "/api/v1/folders/Q3%20reports/children?sort=name&q=a+b%2Bc&q=%26&flag";

  Outcome out = exchange(client, get(cloud.origin() + target));

  ASSERT_TRUE(out.result) << out.result.error().chain();
  // envelope wraps the values as data next to success true.
  EXPECT_EQ(out.sink.body, R"({"data":[1,2],"success":true})");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/folders/Q3 reports/children");
  EXPECT_EQ(requests[0].target, target);
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(requests[0].query,
              ElementsAre(Pair{"sort", "name"}, Pair{"q", "a b+c"}, Pair{"q", "&"}, Pair{"flag", ""}));
  // For a repeated key, query_value returns the first value.
  EXPECT_EQ(requests[0].query_value("q"), "a b+c");
  EXPECT_EQ(requests[0].query_value("missing"), std::nullopt);
}

TEST(FakeCloudTest, AnswersSequencesInTurnAndUnscriptedRoutesWith500) {
  FakeCloud cloud;
  // Replies are given in turn, and the last one keeps answering once the list runs out, as the
  // third 200 "2" shows.
  cloud.on_sequence("GET", "/jobs/j-1", {Reply{.status = 202, .body = "1"}, Reply{.status = 200, .body = "2"}});
  Client client(settings_for(cloud));

  std::vector<std::pair<int, std::string>> answers;
  for (int i = 0; i < 3; ++i) {
    Outcome out = exchange(client, get(cloud.base_url() + "/jobs/j-1"));
    ASSERT_TRUE(out.result);
    answers.emplace_back(*out.result, out.sink.body);
  }
  using Answer = std::pair<int, std::string>;
  EXPECT_THAT(answers, ElementsAre(Answer{202, "1"}, Answer{200, "2"}, Answer{200, "2"}));

  // The same path with another method has no route. The cloud answers it with status 500 and a
  // text naming the method and full path, not with a transport failure, and still records it as
  // the fourth request.
  Request unscripted = get(cloud.base_url() + "/jobs/j-1");
  unscripted.method = "DELETE";
  Outcome out = exchange(client, unscripted);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*out.result, 500);
  EXPECT_EQ(out.sink.body, "fake cloud: no route for DELETE /api/v1/jobs/j-1");
  EXPECT_EQ(cloud.requests().size(), 4u);
  EXPECT_EQ(FakeCloud::failure("nope"), R"({"message":"nope","success":false})");
}

TEST(FakeCloudTest, ReleaseLetsAStalledReplyFinish) {
  FakeCloud cloud;
  // The reply stalls at stall_after and continues only after release_stalled. The sink calls it on
  // each piece it receives, so the full 100000-byte body must arrive.
  const std::string body = pattern_bytes(100'000, 5);
  cloud.on("GET", "/files/f-1/content", Reply{.body = body, .stall_after = 10});
  Client client(settings_for(cloud));
  Collect sink;
  sink.on_piece = [&] { cloud.release_stalled(); };

  Outcome out = exchange(client, get(cloud.base_url() + "/files/f-1/content"), sink);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  // Compared with == so that a failure does not print both 100000-byte bodies.
  EXPECT_TRUE(out.sink.body == body);
}

TEST(FakeCloudTest, EndsPromptlyWithStalledRepliesAndIdleConnections) {
  // Held in an optional so that reset can destroy the cloud at a chosen moment while the client
  // lives on.
  std::optional<FakeCloud> cloud(std::in_place);
  cloud->on("GET", "/ping", Reply{.body = "pong"});
  cloud->on("GET", "/stalled", Reply{.body = std::string(100, 'x'), .stall_after = 10});
  // The client outlives the fixture and keeps its connection open.
  Client client(settings_for(*cloud));
  ASSERT_TRUE(exchange(client, get(cloud->base_url() + "/ping")).result);
  const std::string stalled_url = cloud->base_url() + "/stalled";
  std::optional<Outcome> stalled;
  // The waiter blocks on the stalled reply. The loop below waits until the cloud has recorded both
  // the ping and this request, so the reset falls mid-reply.
  std::thread waiter([&] { stalled = exchange(client, get(stalled_url)); });
  while (cloud->requests().size() < 2) std::this_thread::yield();

  const auto start = Clock::now();
  // Destruction must finish within one second despite the stalled reply and the client's idle
  // connection. The stalled exchange must then fail with an Http error instead of hanging.
  cloud.reset();
  const auto ended = Clock::now() - start;
  waiter.join();

  EXPECT_LT(ended, 1s);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->result);
  EXPECT_EQ(stalled->result.error().kind(), ErrorKind::Http);
}

}  // namespace
}  // namespace drive_core::http
