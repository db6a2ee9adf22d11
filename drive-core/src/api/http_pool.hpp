#pragma once
// The connections of one http::Client: a pool of handle pairs, each an easy
// handle and the multi handle that runs its transfers and keeps its
// connections, and the share handle through which every pair shares TLS
// sessions and DNS answers.
//
// Why pairs: libcurl (7.88 here) cannot share one connection cache between
// easy handles in use on several threads at once (CURL_LOCK_DATA_CONNECT is
// not safe across threads), so each pair keeps its own connections and a
// lease gives one pair to one request at a time. The connections live in a
// multi handle of ours, not in the one that curl_easy_perform() keeps
// inside the easy handle, because the overlapped send (http_overlapped.hpp)
// must run a transfer in a multi handle it steps itself, and a plain send
// must find the connection that an overlapped one kept, and back: the
// scan's pages and the requests between them go over one warm connection.
// So a plain send runs in the pair's multi handle too (perform(), which is
// what curl_easy_perform() does).
//
// Threads: lease() and a lease's end on any thread; a leased pair is used by
// the one thread that holds it. Failure to make handles throws
// std::runtime_error("http client"), a broken invariant.

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "api/curl_handles.hpp"

namespace drive_core::http {

class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The share handle every transfer of this pool names (CURLOPT_SHARE).
  CURLSH* share() const { return share_; }

  // Declared in this order so that the easy handle, never left in its multi
  // between transfers, is closed first.
  struct Handles {
    MultiPtr multi;
    EasyPtr easy;
  };

  // A pair leased for one request: an idle one with its kept connections,
  // else a new one. When the lease goes, the easy handle forgets every
  // option (and so every pointer into the finished request) and the pair
  // goes back to the pool with its connections.
  class Lease {
   public:
    explicit Lease(ConnectionPool& pool) : pool_(pool), handles_(pool.acquire()) {}
    ~Lease() { pool_.release(std::move(handles_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* easy() const { return handles_.easy.get(); }
    CURLM* multi() const { return handles_.multi.get(); }

   private:
    ConnectionPool& pool_;
    Handles handles_;
  };

 private:
  // Idle pairs kept beyond this many are closed with their connections.
  static constexpr std::size_t kMaxIdle = 16;

  Handles acquire();
  void release(Handles handles);
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<Handles> idle_;  // guarded by pool_mutex_
};

// Keeps a leased easy handle in its multi handle for one transfer, and
// moves the transfer on. Taken out when it goes: mid-transfer (an exception
// on the way out), that closes the transfer's connection.
class Transfer {
 public:
  explicit Transfer(const ConnectionPool::Lease& lease);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Moves the transfer as far as it can without waiting; true while it
  // still runs (false once it ended, or the multi handle failed).
  bool step();
  // Waits until the connection or a timer of the transfer has something
  // for step(), a second at most.
  void wait();
  // How the transfer ended, once step() returned false. A failure of the
  // multi handle itself is described in `error_buffer` (CURL_ERROR_SIZE).
  CURLcode result(char* error_buffer);

 private:
  CURLM* multi_;
  CURL* easy_;
  CURLMcode code_;
  bool attached_;
};

// Runs the leased pair's transfer to its end and returns how it ended, as
// curl_easy_perform() does with the multi handle it hides.
CURLcode perform(const ConnectionPool::Lease& lease, char* error_buffer);

}  // namespace drive_core::http
