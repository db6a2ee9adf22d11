#include "api/http_client.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <curl/curl.h>

#include "api/http_exchange.hpp"
#include "api/http_overlapped.hpp"
#include "api/http_pool.hpp"

namespace drive_core::http {
namespace {

void init_libcurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw std::runtime_error("http client");
}

}  // namespace

struct Client::Impl {
  explicit Impl(Settings s) : settings(std::move(s)) {}

  Settings settings;
  ConnectionPool pool;
};

Client::Client(Settings settings) {
  init_libcurl();
  impl_ = std::make_unique<Impl>(std::move(settings));
}

Client::~Client() = default;

const Settings& Client::settings() const { return impl_->settings; }

Result<int> Client::send(const Request& request, ReplySink& sink) const {
  return run_exchange(impl_->pool, impl_->settings, request, sink, TimeClock::Libcurl,
                      [](const ConnectionPool::Lease& lease, const SetAside&, char* error_buffer) {
                        return perform(lease, error_buffer);
                      });
}

Result<int> Client::send_overlapped(const Request& request, ReplySink& sink,
                                    const std::function<void()>& meanwhile) const {
  if (!meanwhile) return send(request, sink);
  // `meanwhile` runs once however the exchange ends: in the transfer once
  // the request is out, or here when the exchange ended before any transfer
  // (a refused request, an option libcurl refused). Its time counts against
  // none of the exchange's limits: they are kept on the exchange's clock,
  // which the transfer stops while it runs.
  bool ran = false;
  const std::function<void()> run_once = [&] {
    ran = true;
    meanwhile();
  };
  Result<int> result =
      run_exchange(impl_->pool, impl_->settings, request, sink, TimeClock::Exchange,
                   [&](const ConnectionPool::Lease& lease, const SetAside& set_aside, char* error_buffer) {
                     return perform_overlapped(lease, run_once, set_aside, error_buffer);
                   });
  if (!ran) meanwhile();
  return result;
}

}  // namespace drive_core::http
