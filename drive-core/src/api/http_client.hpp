#pragma once
// A small HTTP client over libcurl: one Client per API session. Its
// connections are kept in a pool of handles, each used by one request at a
// time, and reused by later requests; TLS sessions and DNS answers are
// shared by all.
//
// Thread-safe: send() and send_overlapped() may run on many threads at
// once; each call blocks its thread until the exchange ends. No request or
// reply header is ever logged (the Authorization header carries the bearer
// token).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace drive_core::http {

inline constexpr std::string_view kUserAgent = "Corvane-Drive/1.0";

struct Settings {
  std::string user_agent{kUserAgent};
  // Whole exchange, connect to last body byte, for TimeLimit::Total; the
  // reply after the request body for TimeLimit::StallThenTotal. Zero: none.
  std::chrono::milliseconds total_timeout{20'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // For TimeLimit::Stall and StallThenTotal: fail once this long passes
  // without a byte moving.
  std::chrono::milliseconds stall_timeout{20'000};
  // Extra certificate authorities to trust (tests); the system store otherwise.
  std::optional<std::filesystem::path> ca_file{};
};

enum class TimeLimit {
  Total,  // total_timeout over the whole exchange
  Stall,  // no total limit; stall_timeout without progress (content transfers)
  // A request body that takes its own time (uploads): stall_timeout without
  // progress while it goes out; from when it is all sent, the reply must
  // end within total_timeout, as a reply under Total must.
  StallThenTotal,
};

// One part of a multipart/form-data body, sent in the order given.
// A file the caller opened and checked, sent from its descriptor: exactly
// `size` bytes from its start. A file that ends sooner, or that has grown
// past `size` when its last checked byte is read, fails the request (kind
// Io) instead of being sent cut.
struct OpenedFile {
  std::shared_ptr<const int> fd;  // the descriptor, closed by its deleter
  std::uint64_t size = 0;
};

struct FormPart {
  std::string name{};
  // Text parts; also the content of a file part from memory (`filename` set
  // and `file` empty).
  std::string value{};
  // File parts: streamed from disk with their length.
  std::optional<std::filesystem::path> file{};
  // File parts: streamed from an open descriptor (exclusive with `file`).
  std::optional<OpenedFile> opened{};
  std::string filename{};  // file parts: the name sent in Content-Disposition
  // File parts; a file part from memory without one sends no Content-Type.
  std::string content_type{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  // Headers of the program's own, in order, e.g. {"Authorization", "Bearer …"}.
  std::vector<std::pair<std::string, std::string>> headers{};
  // A body sent as is, with its Content-Type (JSON requests).
  std::optional<std::string> body{};
  std::string body_content_type{};
  // A multipart/form-data body (uploads); exclusive with `body`.
  std::vector<FormPart> form{};
  TimeLimit limit = TimeLimit::Total;
  // Follow up to 5 redirects (301, 302, 303, 307, 308), to https only; the
  // sink sees the final reply alone. Off: a redirect is the reply.
  bool follow_redirects = false;
};

// Receives one reply as it arrives; runs on the thread of send().
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Called once when the final reply head is complete (interim 1xx heads are
  // skipped). Return false to end the exchange without reading the body.
  virtual bool on_head(int status) = 0;
  // Called in place of on_head() with the body length that the head
  // announces ("Content-Length"; none when missing or not a number). The
  // default forwards to on_head().
  virtual bool on_reply_head(int status, std::optional<std::uint64_t> content_length) {
    (void)content_length;
    return on_head(status);
  }
  // Each piece of the body in arrival order. An error ends the exchange and
  // becomes the result of send().
  virtual std::expected<void, Error> on_body(std::string_view piece) = 0;
};

class Client {
 public:
  // Sets up libcurl and the shared TLS session and DNS caches. Throws
  // std::runtime_error("http client") when libcurl cannot be set up, which is
  // a broken invariant, not an ordinary failure.
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Settings& settings() const;

  // Sends the request and feeds the reply to the sink. The result is the
  // final status when the exchange ended as the sink wanted: the whole body
  // read, or the head refused by on_head. Otherwise an error: the sink's own
  // error; kind Timeout when a time limit ran out; kind Http for every other
  // transport failure (no connection, TLS, a body cut off early), its message
  // libcurl's description. A file part that cannot be read is kind Io.
  Result<int> send(const Request& request, ReplySink& sink) const;

  // send(), and `meanwhile` runs once on the calling thread: as soon as the
  // request has gone out, while its reply is on its way, or before
  // send_overlapped() returns when the exchange ended sooner. Its time
  // counts against none of the time limits (which may then end up to a
  // second late), and a reply that arrived meanwhile is read. A caller that
  // asks one request at a time does its work on the last answer there, in
  // the wait for this one, with no other thread. The exchange does not
  // depend on it; an exception from it ends the exchange (closing its
  // connection) and leaves send_overlapped(). Without `meanwhile`, send().
  // Plain and overlapped sends share the pool's connections.
  Result<int> send_overlapped(const Request& request, ReplySink& sink, const std::function<void()>& meanwhile) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drive_core::http
