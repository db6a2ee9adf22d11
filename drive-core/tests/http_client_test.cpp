// The libcurl transport against a real in-process HTTP(S) server.

#include "api/http_client.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "fake_cloud.hpp"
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
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "Bearer sk-secret-token-7f3a";

// Collects one reply; can refuse the body or fail after some bytes.
class Collect : public ReplySink {
 public:
  // Records each head's status and returns take_body; returning false is how the refusal test asks
  // the client to drop the body without reading it.
  bool on_head(int status) override {
    heads.push_back(status);
    return take_body;
  }
  // Each piece is appended before the fail_after check, so with fail_after = 1 the first piece is
  // kept and the Io error is returned for it; on_piece runs only for pieces that were accepted.
  std::expected<void, Error> on_body(std::string_view piece) override {
    body.append(piece);
    if (fail_after && body.size() >= *fail_after) {
      return std::unexpected(Error(ErrorKind::Io, "disk full while saving"));
    }
    if (on_piece) on_piece();
    return {};
  }

  // Every status passed to on_head, in order; the interim-head test expects only the final 201
  // here, never a 100.
  std::vector<int> heads;
  std::string body;
  // Defaults to taking the body; a test sets it false before the exchange to refuse the body at
  // the head.
  bool take_body = true;
  // When set, on_body fails as soon as the collected body holds at least this many bytes.
  std::optional<std::size_t> fail_after;
  // Optional hook run after each accepted piece; the release test uses it to let a stalled reply
  // go on.
  std::function<void()> on_piece;
};

// Holds what one send produced: the result, the sink as it stood afterwards, and the wall-clock
// time the send took.
struct Outcome {
  Result<int> result;
  Collect sink;
  std::chrono::milliseconds elapsed;
};

// The sink is taken by value, so each call starts from a fresh Collect unless a configured one is
// passed; only client.send is timed, and the sink is moved back out so tests can read what it
// collected.
Outcome exchange(const Client& client, const Request& request, Collect sink = {}) {
  const auto start = Clock::now();
  Result<int> result = client.send(request, sink);
  return {std::move(result), std::move(sink),
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

// The limits are wide enough that only tests which lower one of them see a timeout; ca_file is set
// only when the fixture reports one, so an Https fixture's certificate is trusted and an Http
// fixture leaves the setting unset.
Settings settings_for(const FakeCloud& cloud) {
  Settings settings;
  settings.total_timeout = 10s;
  settings.connect_timeout = 5s;
  settings.stall_timeout = 10s;
  if (!cloud.ca_file().empty()) settings.ca_file = cloud.ca_file();
  return settings;
}

// Sets only the URL and the token header; the method stays at Request's default, and tests that
// need another method assign request.method afterwards.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  request.headers = {{"Authorization", std::string(kToken)}};
  return request;
}

// The same size and seed always give the same bytes, so an upload or download can be compared byte
// for byte; each byte is the low 8 bits of one mt19937 output.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A form part carrying an inline value and no file.
FormPart text_part(std::string name, std::string value) {
  FormPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

// A form part whose content is read from a file, with the filename and content type given for its
// part headers.
FormPart file_part(std::string name, std::filesystem::path file, std::string filename,
                   std::string content_type) {
  FormPart part;
  part.name = std::move(name);
  part.file = std::move(file);
  part.filename = std::move(filename);
  part.content_type = std::move(content_type);
  return part;
}

// Makes a uniquely named directory under the system temp path and removes it recursively when
// destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must live in a writable buffer
    // such as the string's data().
    std::string pattern = (std::filesystem::temp_directory_path() / "http-client-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing inside a destructor; any failure to
    // clean up is ignored.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- What the server receives -----------------------------------------

TEST(HttpClientTest, SendsUserAgentAndOwnHeadersWithoutCurlDefaults) {
  FakeCloud cloud;
  cloud.on("GET", "/me", Reply{.body = "{}"});
  Client client(settings_for(cloud));
  Request request = get(cloud.base_url() + "/me");
  // A caller-supplied header beside the token, to show that the client's own headers and the
  // request's all arrive together.
  request.headers.emplace_back("X-Request-Id", "42");

  Outcome out = exchange(client, request);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  const fake::RecordedRequest& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("User-Agent"), "Corvane-Drive/1.0");
  EXPECT_EQ(seen.header("Authorization"), kToken);
  EXPECT_EQ(seen.header("X-Request-Id"), "42");
  // Expect and Accept-Encoding are headers libcurl can add on its own; the server must see neither
  // of them.
  EXPECT_FALSE(seen.has_header("Expect"));
  EXPECT_FALSE(seen.has_header("Accept-Encoding"));
}

TEST(HttpClientTest, MethodsCarryTheirBodiesAndContentTypes) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
    // header() must return an empty string for an absent header, which is why an empty want string
    // stands for "no header".
    std::string want_content_type;  // "" = no Content-Type header at all
    std::string want_length;        // "" = no Content-Length header at all
  };
  const std::string json = R"({"name":"Q3 report.pdf","parent":"f-1"})";
  const std::string size = std::to_string(json.size());
  // A POST or PUT without a body still declares Content-Length 0, while a body-less DELETE or GET
  // sends no Content-Length at all; a DELETE with a body carries both headers like the others.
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
    // Clearing the record before each case means the asserts below see only this case's request,
    // and on() scripts the route for this case's method.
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
    // With no body the server must receive an empty one, so the comparison uses "".
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    EXPECT_EQ(requests[0].has_header("Content-Type"), !c.want_content_type.empty());
    EXPECT_EQ(requests[0].header("Content-Type"), c.want_content_type);
    EXPECT_EQ(requests[0].header("Content-Length"), c.want_length);
  }
}

TEST(HttpClientTest, MultipartPartsArriveInOrderWithTheWholeFile) {
  TempDir dir;
  // 3,145,745 bytes: three MiB plus 17, so the size does not land on a power-of-two boundary.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 17, 7);
  const auto file = dir.path() / "upload.bin";
  std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));

  FakeCloud cloud;
  Client client(settings_for(cloud));
  // The same three-part form is sent once as POST and once as PUT.
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    cloud.clear_requests();
    cloud.on(method, "/files", Reply{.status = 201, .body = "{}"});
    Request request = get(cloud.base_url() + "/files");
    request.method = method;
    // The upload runs under the stall rule, which ends an exchange only when no bytes move for
    // stall_timeout.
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
    // Even a multi-megabyte multipart body must go out without an Expect header.
    EXPECT_FALSE(seen.has_header("Expect"));
    ASSERT_EQ(seen.parts.size(), 3u);
    EXPECT_EQ(seen.parts[0].name, "metadata");
    EXPECT_EQ(seen.parts[0].filename, "");
    EXPECT_EQ(seen.parts[0].content, R"({"parent":"f-1"})");
    EXPECT_EQ(seen.parts[1].name, "file");
    EXPECT_EQ(seen.parts[1].filename, "Q3 report.pdf");
    EXPECT_EQ(seen.parts[1].content_type, "application/pdf");
    // EXPECT_TRUE with == is used instead of EXPECT_EQ so that a mismatch prints only the size and
    // not megabytes of binary.
    EXPECT_TRUE(seen.parts[1].content == content) << "file content differs, "
                                                  << seen.parts[1].content.size() << " bytes";
    EXPECT_EQ(seen.parts[2].name, "checksum");
    EXPECT_EQ(seen.parts[2].content, "abc123");
  }
}

TEST(HttpClientTest, UnreadableFilePartIsIoErrorNamingThePath) {
  TempDir dir;
  FakeCloud cloud;
  cloud.on("POST", "/files", Reply{.status = 201});
  Client client(settings_for(cloud));
  // Two unreadable cases: a path that does not exist, and a path that is a directory.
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
  // Both failures happen before any request reaches the fake cloud.
  EXPECT_TRUE(cloud.requests().empty());
}

// ---- Connections ----------------------------------------------------------

TEST(HttpClientTest, OneClientReusesItsConnectionAcrossRequestsAndThreads) {
  for (const auto scheme : {FakeCloud::Scheme::Http, FakeCloud::Scheme::Https}) {
    SCOPED_TRACE(scheme == FakeCloud::Scheme::Http ? "http" : "https");
    FakeCloud cloud(scheme);
    cloud.on("GET", "/ping", Reply{.body = "pong"});
    Client client(settings_for(cloud));
    Client other(settings_for(cloud));
    const Request request = get(cloud.base_url() + "/ping");

    // Four requests in all: two in turn on this thread, one from a second thread on the same
    // client, and one from a separate client.
    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(exchange(client, request).result);
    std::thread([&] { ASSERT_TRUE(exchange(client, request).result); }).join();
    ASSERT_TRUE(exchange(other, request).result);

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The same client-side port means the same TCP connection was reused.
    EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
    EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
    // A second Client opens its own connection even to the same server.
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
    // send_overlapped with a no-op meanwhile; its Collect is local because only the result matters
    // here.
    const auto overlapped = [&] {
      Collect sink;
      return client.send_overlapped(request, sink, [] {});
    };

    // Plain and overlapped sends alternate, so reuse is checked in both directions.
    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(overlapped());
    ASSERT_TRUE(exchange(client, request).result);
    ASSERT_TRUE(overlapped());

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Every request after the first must arrive from the first request's port, over the one kept
    // connection.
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
    // Requests whose n ends in 7 get their replies in 16-byte pieces with 1 ms between them.
    const bool slow = r.query_value("n").value_or("0").ends_with('7');
    // The reply body echoes the method, target and body, so a reply sent to the wrong thread
    // cannot match that thread's want string.
    return Reply{.body = r.method + " " + r.target + " " + r.body,
                 .pace = slow ? 1ms : 0ms,
                 .pace_bytes = 16};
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
  // One failure list per thread, so no two threads ever write to the same vector and no lock is
  // needed.
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRequests; ++n) {
        Request request = get(cloud.base_url() + "/echo?t=" + std::to_string(t) + "&n=" + std::to_string(n));
        // Every third request (n = 0, 3, 6, …) becomes a POST whose body names its thread and
        // number.
        if (n % 3 == 0) {
          request.method = "POST";
          request.body = "body of " + std::to_string(t) + "/" + std::to_string(n);
          request.body_content_type = "text/plain";
        }
        Collect sink;
        auto sent = client.send(request, sink);
        // The recorded target includes the /api/v1 prefix that base_url() adds on top of origin().
        const std::string want = request.method + " /api/v1/echo?t=" + std::to_string(t) +
                                 "&n=" + std::to_string(n) + " " + request.body.value_or("");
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
  // 16 × 60 = 960 requests must arrive from fewer than 240 distinct client ports.
  EXPECT_LT(ports.size(), static_cast<std::size_t>(kThreads * kRequests) / 4);
}

TEST(HttpClientTest, TrustsTheServerOnlyWithItsCertificateAuthority) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  cloud.on("GET", "/me", Reply{.body = R"({"id":"u-1"})"});
  const Request request = get(cloud.base_url() + "/me");

  // A temporary Client is built for each exchange, so the trusted and untrusted cases share no
  // connection.
  Outcome trusted = exchange(Client(settings_for(cloud)), request);
  ASSERT_TRUE(trusted.result) << trusted.result.error().chain();
  EXPECT_EQ(trusted.sink.body, R"({"id":"u-1"})");

  Settings untrusted_settings = settings_for(cloud);
  // Without the fixture's CA file the server's certificate cannot be verified, so the handshake is
  // expected to fail.
  untrusted_settings.ca_file.reset();
  Outcome untrusted = exchange(Client(untrusted_settings), request);
  ASSERT_FALSE(untrusted.result);
  EXPECT_EQ(untrusted.result.error().kind(), ErrorKind::Http);
  // The failed handshake's error chain must not contain the token.
  EXPECT_THAT(untrusted.result.error().chain(), Not(HasSubstr(kToken)));
  // The single recorded request is the trusted one.
  EXPECT_EQ(cloud.requests().size(), 1u) << "no request may pass an untrusted handshake";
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
  // The interim 100 head never reaches the sink; only the final 201 does.
  EXPECT_THAT(out.sink.heads, ElementsAre(201));
  EXPECT_EQ(out.sink.body, "{}");
}

// Records what a sink is told of the final head.
class LengthSink : public Collect {
 public:
  // Records the announced length and then defers to Collect::on_head, so heads and take_body still
  // work the same way.
  bool on_reply_head(int status, std::optional<std::uint64_t> length) override {
    lengths.push_back(length);
    return on_head(status);
  }
  // One entry per final head; nullopt when no length was announced, as for the chunked reply.
  std::vector<std::optional<std::uint64_t>> lengths;
};

TEST(HttpClientTest, ReportsTheAnnouncedLengthAndFollowsRedirectsOnlyWhenAsked) {
  FakeCloud cloud(FakeCloud::Scheme::Https);
  const std::string body = pattern_bytes(70'000, 7);
  cloud.on("GET", "/sized", Reply{.body = body});
  // The same 70,000-byte body, sent chunked in 5,000-byte pieces, so no length is announced.
  cloud.on("GET", "/chunked", Reply{.body = body, .pace_bytes = 5'000, .chunked = true});
  // The 302's own body is 13 bytes, which is the length a sink that does not follow the redirect
  // expects; its Location is a path on the same origin.
  cloud.on("GET", "/moved", Reply{.status = 302, .body = "see elsewhere", .headers = {{"Location", "/api/v1/sized"}}});
  // The absolute Location points at plain http on this https fixture's port, so following it would
  // leave TLS.
  cloud.on("GET", "/to-http",
           Reply{.status = 301, .headers = {{"Location", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/api/v1/sized"}}});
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
  // Each case uses a fresh LengthSink, so exactly one length is expected: the 302's own head when
  // the redirect is not followed, and only the target's head when it is.
  for (const Case& c : cases) {
    Request request = get(cloud.base_url() + c.path);
    request.follow_redirects = c.follow;
    LengthSink sink;
    auto status = client.send(request, sink);
    ASSERT_TRUE(status) << c.path << ": " << status.error().chain();
    EXPECT_EQ(*status, c.status) << c.path;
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
  // The refused redirect reaches the sink with no head at all, not even the 301.
  EXPECT_TRUE(sink.lengths.empty());
}

TEST(HttpClientTest, RefusedHeadEndsTheExchangeWithoutWaitingForTheBody) {
  FakeCloud cloud;
  // The body stalls until the fixture ends: only refusing it ends the exchange.
  cloud.on("GET", "/files/f-1/content",
           Reply{.status = 404, .body = std::string(1000, 'x'), .stall_after = 10});
  Settings settings = settings_for(cloud);
  // Three seconds of total limit against an expected finish under two shows that the refusal, and
  // not a timeout, ended the exchange.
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
  // Fails on the very first piece, long before the 2 MiB body is complete.
  sink.fail_after = 1;

  Outcome out = exchange(client, get(cloud.base_url() + "/files/f-1/content"), sink);

  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), ErrorKind::Io);
  // The chain is exactly the sink's own message, with no transport wording added around it.
  EXPECT_EQ(out.result.error().chain(), "disk full while saving");
  // The exchange stopped early, with less than the whole body received.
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
    // Supplies the port the "connection refused" case connects to.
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
      // The 100 bytes that arrived before the cut still reached the sink.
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
      {"total: reply too late", Reply{.body = body, .delay = 2s}, TimeLimit::Total, 200ms, false,
       1500ms},
      {"total: moving body too long", slow_but_moving, TimeLimit::Total, 300ms, false, 1500ms},
      {"stall: moving body", slow_but_moving, TimeLimit::Stall, 1000ms, true, 5s},
      {"stall: body stops", Reply{.body = body, .stall_after = 3}, TimeLimit::Stall, 300ms, false,
       2500ms},
      {"stall: reply too late", Reply{.body = body, .delay = 3s}, TimeLimit::Stall, 300ms, false,
       2500ms},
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
    // If the client misses its limit, the watchdog releases stalled replies after 3 s so the test
    // still ends.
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
    // Checked for every case, the successful one included.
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
  // A four-byte file for the cases where the reply, not the body, is the slow part.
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
  // The stall limit set below is 5 s, longer than this, so only the total limit can end the
  // failing cases in time.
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
    // How long the fixture waits before it reads a request body.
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
      // The upload really did wait out the server's pause before finishing.
      EXPECT_GE(out.elapsed, c.body_pause);
      const auto requests = cloud.requests();
      ASSERT_EQ(requests.size(), 1u);
      ASSERT_EQ(requests[0].parts.size(), 2u);
      EXPECT_TRUE(requests[0].parts[1].content == content);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().kind(), ErrorKind::Timeout) << out.result.error().chain();
      // The message names the 1500 ms total limit and counts it from the request body.
      EXPECT_EQ(out.result.error().message(),
                "error sending request: no complete reply within 1500 ms of the request body");
      EXPECT_GE(out.elapsed, kTotal * 9 / 10);
      // The limit is checked at least once a second; a loaded machine adds more.
      EXPECT_LT(out.elapsed, kTotal + 2s);
    }
  }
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
      // Fresh counters on every round, so each round must run meanwhile exactly once by itself.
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
        // Taken inside meanwhile, so it shows how many requests the server had while the reply was
        // still pending.
        requests_seen = cloud.requests().size();
      });
      EXPECT_EQ(runs, 1);
      // meanwhile runs on the thread that called send_overlapped, not on a worker.
      EXPECT_EQ(ran_on, std::this_thread::get_id());
      // Only the refused connection fails, and even then meanwhile still ran once.
      EXPECT_EQ(result.has_value(), !c.refuse_connection);
      if (!c.refuse_connection) {
        // Round 1 expects one request and round 2 expects two, proving the request was out before
        // meanwhile ran.
        EXPECT_EQ(requests_seen, round) << "ran before the request went out";
        EXPECT_EQ(sink.body, "late");
      }
    }
  }
}

TEST(HttpClientTest, MeanwhileThrowingLeavesSendAndTheClientWorking) {
  FakeCloud cloud;
  cloud.on("GET", "/ping", Reply{.body = "pong"});
  Client client(settings_for(cloud));
  const Request request = get(cloud.base_url() + "/ping");
  Collect sink;
  // The exception from meanwhile propagates out of send_overlapped instead of being turned into an
  // error result.
  EXPECT_THROW(client.send_overlapped(request, sink, [] { throw std::runtime_error("meanwhile failed"); }),
               std::runtime_error);

  // The same client then completes an ordinary exchange.
  Outcome out = exchange(client, request);
  ASSERT_TRUE(out.result) << out.result.error().chain();
  EXPECT_EQ(out.sink.body, "pong");
}

// ---- The fake cloud itself ---------------------------------------------------

TEST(FakeCloudTest, RecordsDecodedPathAndQueryInSentOrder) {
  FakeCloud cloud;
  // The route is scripted with a literal space, so the match is made against the decoded path.
  cloud.on("GET", "/folders/Q3 reports/children", Reply{.body = FakeCloud::envelope({1, 2})});
  Client client(settings_for(cloud));
  const std::string target =
      "/api/v1/folders/Q3%20reports/children?sort=name&q=a+b%2Bc&q=%26&flag";

  Outcome out = exchange(client, get(cloud.origin() + target));

  ASSERT_TRUE(out.result) << out.result.error().chain();
  // envelope wraps its values as data beside success true.
  EXPECT_EQ(out.sink.body, R"({"data":[1,2],"success":true})");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/folders/Q3 reports/children");
  // target keeps the raw, still-encoded form exactly as sent, while path holds the decoded one.
  EXPECT_EQ(requests[0].target, target);
  using Pair = std::pair<std::string, std::string>;
  // '+' decodes to a space and %2B to '+', a repeated key keeps both of its entries in order, and
  // a bare key has an empty value.
  EXPECT_THAT(requests[0].query, ElementsAre(Pair{"sort", "name"}, Pair{"q", "a b+c"},
                                             Pair{"q", "&"}, Pair{"flag", ""}));
  // query_value returns the first value for a repeated key.
  EXPECT_EQ(requests[0].query_value("q"), "a b+c");
  EXPECT_EQ(requests[0].query_value("missing"), std::nullopt);
}

TEST(FakeCloudTest, AnswersSequencesInTurnAndUnscriptedRoutesWith500) {
  FakeCloud cloud;
  // The replies are given in turn, and the last one repeats once the sequence is used up, as the
  // third answer shows.
  cloud.on_sequence("GET", "/jobs/j-1",
                    {Reply{.status = 202, .body = "1"}, Reply{.status = 200, .body = "2"}});
  Client client(settings_for(cloud));

  std::vector<std::pair<int, std::string>> answers;
  for (int i = 0; i < 3; ++i) {
    Outcome out = exchange(client, get(cloud.base_url() + "/jobs/j-1"));
    ASSERT_TRUE(out.result);
    answers.emplace_back(*out.result, out.sink.body);
  }
  using Answer = std::pair<int, std::string>;
  EXPECT_THAT(answers, ElementsAre(Answer{202, "1"}, Answer{200, "2"}, Answer{200, "2"}));

  Request unscripted = get(cloud.base_url() + "/jobs/j-1");
  unscripted.method = "DELETE";
  // An unscripted method on a scripted path is still answered with HTTP 500, not with a transport
  // error.
  Outcome out = exchange(client, unscripted);
  ASSERT_TRUE(out.result);
  EXPECT_EQ(*out.result, 500);
  EXPECT_EQ(out.sink.body, "fake cloud: no route for DELETE /api/v1/jobs/j-1");
  // The unscripted request is recorded too, making four requests in all.
  EXPECT_EQ(cloud.requests().size(), 4u);
  // failure builds the error envelope, with the message and success false.
  EXPECT_EQ(FakeCloud::failure("nope"), R"({"message":"nope","success":false})");
}

TEST(FakeCloudTest, ReleaseLetsAStalledReplyFinish) {
  FakeCloud cloud;
  const std::string body = pattern_bytes(100'000, 5);
  // Ten bytes of the 100,000 are sent and then the reply stalls until released.
  cloud.on("GET", "/files/f-1/content", Reply{.body = body, .stall_after = 10});
  Client client(settings_for(cloud));
  Collect sink;
  // Releasing on each accepted piece means the first ten bytes are enough to let the rest of the
  // body follow.
  sink.on_piece = [&] { cloud.release_stalled(); };

  Outcome out = exchange(client, get(cloud.base_url() + "/files/f-1/content"), sink);

  ASSERT_TRUE(out.result) << out.result.error().chain();
  EXPECT_TRUE(out.sink.body == body);
}

TEST(FakeCloudTest, EndsPromptlyWithStalledRepliesAndIdleConnections) {
  // Held in an optional so the fixture can be destroyed mid-test by reset() while a client still
  // uses it.
  std::optional<FakeCloud> cloud(std::in_place);
  cloud->on("GET", "/ping", Reply{.body = "pong"});
  cloud->on("GET", "/stalled", Reply{.body = std::string(100, 'x'), .stall_after = 10});
  // The client outlives the fixture and keeps its connection open.
  Client client(settings_for(*cloud));
  // Leaves a kept-alive connection open on the client's side.
  ASSERT_TRUE(exchange(client, get(cloud->base_url() + "/ping")).result);
  const std::string stalled_url = cloud->base_url() + "/stalled";
  std::optional<Outcome> stalled;
  // The stalled exchange runs on its own thread, since it can only end once the fixture goes away.
  std::thread waiter([&] { stalled = exchange(client, get(stalled_url)); });
  while (cloud->requests().size() < 2) std::this_thread::yield();

  const auto start = Clock::now();
  // Destroying the fixture must not wait on the stalled reply or on the idle kept connection.
  cloud.reset();
  const auto ended = Clock::now() - start;
  waiter.join();

  EXPECT_LT(ended, 1s);
  ASSERT_TRUE(stalled.has_value());
  ASSERT_FALSE(stalled->result);
  // The stalled exchange ends in a transport error instead of hanging, once the fixture is gone.
  EXPECT_EQ(stalled->result.error().kind(), ErrorKind::Http);
}

}  // namespace
}  // namespace drive_core::http
