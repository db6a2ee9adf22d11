#include "api/http_overlapped.hpp"

#include <chrono>

namespace drive_core::http {
namespace {

// True once the request's head has gone out to the connection.
bool request_sent(CURL* easy) {
  long sent = 0;
  return curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

}  // namespace

CURLcode perform_overlapped(const ConnectionPool::Lease& lease, const std::function<void()>& meanwhile,
                            const SetAside& set_aside, char* error_buffer) {
  Transfer transfer(lease);
  bool running = transfer.step();
  while (running && !request_sent(lease.easy())) {
    transfer.wait();
    running = transfer.step();
  }
  const auto began = std::chrono::steady_clock::now();
  meanwhile();
  set_aside(std::chrono::steady_clock::now() - began);
  // The reply may have arrived meanwhile: a step before any wait.
  while (running && transfer.step()) transfer.wait();
  return transfer.result(error_buffer);
}

}  // namespace drive_core::http
