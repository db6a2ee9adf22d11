#pragma once
// Asking the service for what comes next while the caller works on what it
// has: the answer's wait overlaps the caller's writes.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace drive_core::sync {

// One thread that runs the asks handed to it in turn, for a caller that
// asks ahead many times: a thread started once, not per ask. Owned by one
// caller thread; ask() is not for concurrent use. The destructor lets the
// asks handed over end, then joins the thread. When no thread can be
// started, each ask runs on the waiting thread when its future is waited
// for.
class AskThread {
 public:
  AskThread() = default;
  AskThread(const AskThread&) = delete;
  AskThread& operator=(const AskThread&) = delete;
  ~AskThread() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  template <class Ask>
  std::future<std::invoke_result_t<Ask>> ask(Ask&& ask) {
    if (!start()) return std::async(std::launch::deferred, std::forward<Ask>(ask));
    std::packaged_task<std::invoke_result_t<Ask>()> task(std::forward<Ask>(ask));
    auto answer = task.get_future();
    {
      std::lock_guard lock(mutex_);
      asks_.emplace_back(std::move(task));
    }
    wake_.notify_one();
    return answer;
  }

 private:
  bool start() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !asks_.empty(); });
      if (asks_.empty()) return;  // closing, nothing left
      std::packaged_task<void()> next = std::move(asks_.front());
      asks_.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> asks_;  // guarded by mutex_
  bool closing_ = false;                         // guarded by mutex_
  std::thread thread_;
};

}  // namespace drive_core::sync
