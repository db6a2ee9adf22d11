#pragma once
// What one HTTP exchange of http::Client is made of: the client's settings,
// the request (its headers, body or multipart form, time limit) and the
// sink its reply is fed to. Plain values and one interface; the client
// (api/http_client.hpp) and the pieces below it that run an exchange
// (api/http_exchange.hpp, api/http_form.hpp) share them.

#include <chrono>
#include <cstdint>
#include <filesystem>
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

}  // namespace drive_core::http
