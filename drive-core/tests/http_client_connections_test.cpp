// The libcurl transport against a real in-process HTTP(S) server: its kept
// connections, shared between requests and threads, the trust it gives a
// server, and the overlapped send that runs work while a reply is on its way.

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "closed_port.hpp"
#include "fake_cloud.hpp"
#include "http_client_fixture.hpp"

namespace drive_core::http {
namespace {

namespace fake = drive_core::testing;
using fake::ClosedPort;
using fake::FakeCloud;
using fake::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Connections ----------------------------------------------------------

TEST(HttpClientTest, OneClientReusesItsConnectionAcrossRequestsAndThreads) {
  for (const auto scheme : {FakeCloud::Scheme::Http, FakeCloud::Scheme::Https}) {
    SCOPED_TRACE(scheme == FakeCloud::Scheme::Http ? "http" : "https");
    FakeCloud cloud(scheme);
    cloud.on("GET", "/ping", Reply{.body = "pong"});
    Client client(settings_for(cloud));
    Client other(settings_for(cloud));
    const Request request = get(cloud.base_url() + "/ping");

    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(exchange(client, request).result);
    std::thread([&] { ASSERT_TRUE(exchange(client, request).result); }).join();
    ASSERT_TRUE(exchange(other, request).result);

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
    EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
    EXPECT_NE(requests[3].remote_port, requests[0].remote_port) << "clients share nothing";
  }
}

// The scan's overlapped page requests and the plain ones between them go
// over the one connection the pool kept, in either order.
TEST(HttpClientTest, PlainAndOverlappedSendsShareTheKeptConnection) {
  for (const auto scheme : {FakeCloud::Scheme::Http, FakeCloud::Scheme::Https}) {
    SCOPED_TRACE(scheme == FakeCloud::Scheme::Http ? "http" : "https");
    FakeCloud cloud(scheme);
    cloud.on("GET", "/ping", Reply{.body = "pong"});
    Client client(settings_for(cloud));
    const Request request = get(cloud.base_url() + "/ping");
    const auto overlapped = [&] {
      Collect sink;
      return client.send_overlapped(request, sink, [] {});
    };

    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(overlapped());
    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(overlapped());

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << "request " << i;
    }
  }
}

TEST(HttpClientTest, ManyThreadsShareOneClientOverHttps) {
  // Each thread's requests name it, and every reply echoes its request, so a
  // connection that served two threads at once shows as a wrong or failed
  // answer. Some replies come slowly, to keep connections busy and overlap.
  FakeCloud cloud(FakeCloud::Scheme::Https);
  const auto echo = [](const fake::RecordedRequest& r) {
    const bool slow = r.query_value("n").value_or("0").ends_with('7');
    return Reply{.body = r.method + " " + r.target + " " + r.body, .pace = slow ? 1ms : 0ms, .pace_bytes = 16};
  };
  cloud.on("GET", "/echo", echo);
  cloud.on("POST", "/echo", echo);
  // Sixteen handshakes at once under ThreadSanitizer on two cores can take
  // longer than the usual bounds; this test is about sharing, not time.
  Settings settings = settings_for(cloud);
  settings.connect_timeout = 60s;
  settings.total_timeout = 120s;
  settings.stall_timeout = 120s;
  Client client(settings);

  constexpr int kThreads = 16;
  constexpr int kRequests = 60;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRequests; ++n) {
        Request request = get(cloud.base_url() + "/echo?t=" + std::to_string(t) + "&n=" + std::to_string(n));
        if (n % 3 == 0) {
          request.method = "POST";
          request.body = "body of " + std::to_string(t) + "/" + std::to_string(n);
          request.body_content_type = "text/plain";
        }
        Collect sink;
        auto sent = client.send(request, sink);
        const std::string want = request.method + " /api/v1/echo?t=" + std::to_string(t) + "&n=" + std::to_string(n) +
                                 " " + request.body.value_or("");
        if (!sent) {
          failures[t].push_back(sent.error().chain());
        } else if (*sent != 200 || sink.body != want) {
          failures[t].push_back(std::to_string(*sent) + " " + sink.body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_THAT(failures[t], ::testing::IsEmpty()) << "thread " << t;
  // Connections are reused, not opened per request.
  std::set<int> ports;
  for (const auto& r : cloud.requests()) ports.insert(r.remote_port);
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kRequests) / 4);
}

TEST(HttpClientTest, TrustsTheServerOnlyWithItsCertificateAuthority) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("GET", "/me", Reply{.body = R"({"id":"u-1"})"});
  const Request request = get(cloud.base_url() + "/me");

  Outcome trusted = exchange(Client(settings_for(cloud)), request);
  ASSERT_TRUE(trusted.result) << trusted.result.error().chain();
  EXPECT_EQ(trusted.sink.body, R"({"id":"u-1"})");

  Settings untrusted_settings = settings_for(cloud);
  untrusted_settings.ca_file.reset();
  Outcome untrusted = exchange(Client(untrusted_settings), request);
  ASSERT_FALSE(untrusted.result);
  EXPECT_EQ(untrusted.result.error().kind(), ErrorKind::Http);
  EXPECT_THAT(untrusted.result.error().chain(), Not(HasSubstr(kToken)));
  EXPECT_EQ(cloud.requests().size(), 1u) << "no request may pass an untrusted handshake";
}

// `meanwhile` runs once on the sending thread: with the request at the
// server and its reply still to come, or before a failed send() returns.
TEST(HttpClientTest, MeanwhileRunsOnceWhileTheReplyIsOnItsWay) {
  struct Case {
    const char* name;
    FakeCloud::Scheme scheme;
    bool refuse_connection;
  };
  const Case cases[] = {
      {"http: reply on its way", FakeCloud::Scheme::Http, false},
      {"https: reply on its way", FakeCloud::Scheme::Https, false},
      {"connection refused", FakeCloud::Scheme::Http, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(c.scheme);
    ClosedPort closed;
    cloud.on("GET", "/slow", Reply{.body = "late", .delay = 100ms});
    Client client(settings_for(cloud));
    const std::string origin =
        c.refuse_connection ? "http://127.0.0.1:" + std::to_string(closed.port()) : cloud.base_url();
    const Request request = get(origin + "/slow");
    // Twice on one client: on a new connection, then on the kept one, the
    // way a scan asks for its pages.
    for (std::size_t round = 1; round <= 2; ++round) {
      int runs = 0;
      std::size_t requests_seen = 0;
      std::thread::id ran_on;
      Collect sink;
      const Result<int> result = client.send_overlapped(request, sink, [&] {
        ++runs;
        ran_on = std::this_thread::get_id();
        // Only this thread could send the request: the server gets it while
        // this runs, or never.
        for (const auto until = Clock::now() + 5s; !c.refuse_connection && cloud.requests().size() < round;) {
          if (Clock::now() > until) break;
          std::this_thread::sleep_for(1ms);
        }
        requests_seen = cloud.requests().size();
      });
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(ran_on, std::this_thread::get_id());
      EXPECT_EQ(result.has_value(), !c.refuse_connection);
      if (!c.refuse_connection) {
        EXPECT_EQ(requests_seen, round) << "ran before the request went out";
        EXPECT_EQ(sink.body, "late");
      }
    }
  }
}

// The caller's work beside an overlapped send counts against none of its
// time limits: an answer that came while it ran is read however long it
// ran, and a late one still ends at its limit, counted without that work.
// (The work here is a plain wait: its length is what the case is about.
// The limits leave a loaded machine room for the exchange itself, whose
// connection is made beforehand, as a scan's is.)
TEST(HttpClientTest, MeanwhileCountsAgainstNoTimeLimit) {
  struct Case {
    const char* name;
    TimeLimit limit;
    std::chrono::milliseconds timeout;  // total or stall, as `limit` says
    std::chrono::milliseconds meanwhile;
    std::chrono::milliseconds reply_delay;
    bool succeeds;
  };
  const Case cases[] = {
      {"total: prompt reply", TimeLimit::Total, 1000ms, 1500ms, 0ms, true},
      {"stall: reply soon after the work", TimeLimit::Stall, 1000ms, 1500ms, 1800ms, true},
      {"total: reply late without the work", TimeLimit::Total, 1000ms, 1500ms, 6000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(FakeCloud::Scheme::Https);
    cloud.on("GET", "/tree", Reply{.body = "page", .delay = c.reply_delay});
    cloud.on("GET", "/ping", Reply{.body = "pong"});
    Settings settings = settings_for(cloud);
    (c.limit == TimeLimit::Total ? settings.total_timeout : settings.stall_timeout) = c.timeout;
    Client client(settings);
    ASSERT_TRUE(exchange(client, get(cloud.base_url() + "/ping")).result);
    Request request = get(cloud.base_url() + "/tree");
    request.limit = c.limit;
    Collect sink;

    const auto start = Clock::now();
    const Result<int> result = client.send_overlapped(request, sink, [&] { std::this_thread::sleep_for(c.meanwhile); });
    const auto elapsed = Clock::now() - start;

    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().chain();
      EXPECT_EQ(sink.body, "page");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::Timeout) << result.error().chain();
      EXPECT_GE(elapsed, c.meanwhile + c.timeout * 9 / 10);
      EXPECT_LT(elapsed, c.reply_delay);
    }
  }
}

TEST(HttpClientTest, MeanwhileThrowingLeavesSendAndTheClientWorking) {
  FakeCloud cloud;
  cloud.on("GET", "/ping", Reply{.body = "pong"});
  Client client(settings_for(cloud));
  const Request request = get(cloud.base_url() + "/ping");
  Collect sink;
  EXPECT_THROW(client.send_overlapped(request, sink, [] { throw std::runtime_error("meanwhile failed"); }),
               std::runtime_error);

  Outcome out = exchange(client, request);
  ASSERT_TRUE(out.result) << out.result.error().chain();
  EXPECT_EQ(out.sink.body, "pong");
}

}  // namespace
}  // namespace drive_core::http
