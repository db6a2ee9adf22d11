/*
 * Sets up the pool's share handle, hands out handle pairs from an idle stack or new ones, and
 * takes them back reset. It also drives one easy handle through its pair's multi handle. Transfer
 * adds the easy handle when built and removes it when destroyed. Its three calls go in one order:
 * step() and wait() in turn while step() returns true, then result() once. perform() is that loop
 * with no other work, and a share setup that fails throws before any pair exists.
 */
#include "api/http_pool.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace drive_core::http {

ConnectionPool::ConnectionPool() : share_(curl_share_init()) {
  if (!share_) throw std::runtime_error("http client");
  // The lock callbacks find this pool through CURLSHOPT_USERDATA; a refusal of any of these
  // options cleans up the share and throws, so a pool never exists with a partly set up share.
  const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(share_);
    throw std::runtime_error("http client");
  }
}

ConnectionPool::~ConnectionPool() {
  idle_.clear();  // the handles go before the share they use
  curl_share_cleanup(share_);
}

void ConnectionPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // A lock kind outside the array is ignored rather than indexing past locks_.
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionPool*>(user)->locks_[data].lock();
}

void ConnectionPool::unlock(CURL*, curl_lock_data data, void* user) {
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<ConnectionPool*>(user)->locks_[data].unlock();
}

ConnectionPool::Handles ConnectionPool::acquire() {
  {
    // pool_mutex_ guards only the idle stack, so new handles are made after the guard's scope
    // ends.
    std::lock_guard guard(pool_mutex_);
    if (!idle_.empty()) {
      Handles handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  Handles handles{MultiPtr(curl_multi_init()), EasyPtr(curl_easy_init())};
  if (!handles.multi || !handles.easy) throw std::runtime_error("http client");
  return handles;
}

void ConnectionPool::release(Handles handles) {
  // The reset runs before taking the lock. When the stack already holds kMaxIdle pairs, `handles`
  // is dropped at the end of this call, closing its connections.
  curl_easy_reset(handles.easy.get());
  std::lock_guard guard(pool_mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handles));
}

Transfer::Transfer(const ConnectionPool::Lease& lease)
    : multi_(lease.multi()),
      easy_(lease.easy()),
      code_(curl_multi_add_handle(multi_, easy_)),
      attached_(code_ == CURLM_OK) {}

Transfer::~Transfer() {
  if (attached_) curl_multi_remove_handle(multi_, easy_);
}

bool Transfer::step() {
  if (code_ != CURLM_OK) return false;
  int running = 0;
  code_ = curl_multi_perform(multi_, &running);
  return code_ == CURLM_OK && running > 0;
}

void Transfer::wait() {
  // The 1000 ms poll timeout bounds each wait to one second; a poll failure stays in code_ and
  // stops later steps.
  if (code_ == CURLM_OK) code_ = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
}

CURLcode Transfer::result(char* error_buffer) {
  if (code_ != CURLM_OK) {
    std::snprintf(error_buffer, CURL_ERROR_SIZE, "%s", curl_multi_strerror(code_));
    // CURLM_OUT_OF_MEMORY becomes CURLE_OUT_OF_MEMORY; every other multi failure becomes
    // CURLE_FAILED_INIT.
    return code_ == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  // Drains every queued message and keeps the DONE one for this easy handle; with none, the result
  // stays CURLE_FAILED_INIT.
  while (const CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) result = message->data.result;
  }
  return result;
}

CURLcode perform(const ConnectionPool::Lease& lease, char* error_buffer) {
  Transfer transfer(lease);
  while (transfer.step()) transfer.wait();
  return transfer.result(error_buffer);
}

}  // namespace drive_core::http
