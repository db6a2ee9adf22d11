#pragma once
// A small HTTP client over libcurl: one Client per API session. Its
// connections are kept in a pool of handles, each used by one request at a
// time, and reused by later requests; TLS sessions and DNS answers are
// shared by all.
//
// Thread-safe: send() and send_overlapped() may run on many threads at
// once; each call blocks its thread until the exchange ends. No request or
// reply header is ever logged (the Authorization header carries the bearer
// token). The settings, requests and reply sinks it takes are in
// api/http_request.hpp.

#include <functional>
#include <memory>

#include "api/http_request.hpp"
#include "error.hpp"

namespace drive_core::http {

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
