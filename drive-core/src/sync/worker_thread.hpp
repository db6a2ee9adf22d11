#pragma once
// The one kind of thread the engine runs work on beside its caller's: a
// thread started once and handed tasks in turn, each answered through a
// future.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"

namespace drive_core::sync {

// Runs the tasks handed to it in turn, on one thread started at the first
// task. Owned by one caller thread, which hands it tasks (run() is not for
// concurrent use) and may lend it to the parts it works with; a task's
// future does not wait for the task when it goes, so whoever hands a task
// over waits for it before what the task uses goes. The destructor lets the
// tasks handed over end, then joins the thread.
//
// When no thread can be started (a thread or process limit), run() leaves
// the task to run on the thread that waits for its future, when it waits:
// right for a task whose answer is taken only there. A task that others
// wait for in another way (a queue it fills or empties) would then never
// run: such a task goes through run_on_thread(), which fails instead.
class WorkerThread {
 public:
  // Starts a thread running its argument; throws std::system_error when no
  // thread can be started. Unset: std::thread.
  using Starter = std::function<std::thread(std::function<void()>)>;

  explicit WorkerThread(Starter start_thread = {}) : start_thread_(std::move(start_thread)) {}
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // The task on the worker's thread, answered through the future; without
  // a thread, on the thread that waits for the future.
  template <class Task>
  std::future<std::invoke_result_t<Task>> run(Task&& task) {
    if (!start()) return std::async(std::launch::deferred, std::forward<Task>(task));
    return hand_over(std::forward<Task>(task));
  }

  // The task on the worker's thread, or, when no thread can be started, an
  // error of kind TaskFailed and the task dropped unrun.
  template <class Task>
  Result<std::future<std::invoke_result_t<Task>>> run_on_thread(Task&& task) {
    if (Result<void> started = start(); !started) return std::unexpected(std::move(started.error()));
    return hand_over(std::forward<Task>(task));
  }

 private:
  template <class Task>
  std::future<std::invoke_result_t<Task>> hand_over(Task&& task) {
    std::packaged_task<std::invoke_result_t<Task>()> packaged(std::forward<Task>(task));
    auto answer = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back(std::move(packaged));
    }
    wake_.notify_one();
    return answer;
  }

  Result<void> start() {
    if (thread_.joinable()) return {};
    try {
      std::function<void()> body = [this] { serve(); };
      thread_ = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
      if (thread_.joinable()) return {};
      return fail(Error(ErrorKind::TaskFailed, "could not start a worker thread"));
    } catch (const std::system_error& e) {
      return fail(Error(ErrorKind::TaskFailed, fmt::format("could not start a worker thread: {}", e.what())));
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // closing, nothing left
      std::packaged_task<void()> next = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      next();
      lock.lock();
    }
  }

  Starter start_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;  // guarded by mutex_
  bool closing_ = false;                          // guarded by mutex_
  std::thread thread_;
};

}  // namespace drive_core::sync
