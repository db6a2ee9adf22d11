#include "runtime.hpp"

#include <exception>

#include <asio/thread_pool.hpp>

#include "log.hpp"
#include "sleeper.hpp"

namespace corvane {

bool wait_for(std::chrono::milliseconds duration, std::stop_token stop) {
  return drive_core::wait_unless_stopped(duration, stop);
}

namespace {

void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    drive_core::logger(drive_core::log_target::kShell)->error("background task failed: {}", e.what());
  } catch (...) {
    drive_core::logger(drive_core::log_target::kShell)->error("background task failed");
  }
}

}  // namespace

// Zero workers means one per hardware thread, and at least one when that count is reported as 0.
Runtime::Runtime(std::size_t workers)
    : asio_pool_(std::make_unique<asio::thread_pool>(
          workers != 0 ? workers : std::max<std::size_t>(1, std::thread::hardware_concurrency()))) {}

Runtime::~Runtime() { shutdown(); }

asio::thread_pool& Runtime::executor() { return *asio_pool_; }

void Runtime::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return;
  // Counted for wait_idle. spawn_loop tasks are not counted, so wait_idle does not wait for loops.
  ++unfinished_;
  queue_.push_back([this, task = std::move(task)] {
    run_guarded(task);
    std::lock_guard done(mutex_);
    if (--unfinished_ == 0) idle_.notify_all();
  });
  add_thread_if_needed();
}

void Runtime::add_thread_if_needed() {
  // A waiting thread takes it; otherwise the pool grows by one.
  if (waiting_ >= queue_.size() || threads_ >= kMaxTaskThreads) {
    work_ready_.notify_one();
    return;
  }
  ++threads_;
  threads_list_.emplace_back([this] { worker_main(); });
}

void Runtime::spawn_loop(std::function<void(std::stop_token)> loop) {
  std::lock_guard lock(mutex_);
  if (shutting_down_) return;
  queue_.push_back([loop = std::move(loop), token = stop_.get_token()] { run_guarded([&] { loop(token); }); });
  add_thread_if_needed();
}

void Runtime::worker_main() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    work_ready_.wait(lock, [this] { return shutting_down_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) {  // shutting down, nothing left
      if (--threads_ == 0) threads_ended_.notify_all();
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs without the lock, so that tasks can spawn more work.
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

void Runtime::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return unfinished_ == 0; });
}

void Runtime::shutdown() {
  stop_.request_stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    // Only the first call joins; a later call, such as the destructor after an explicit shutdown,
    // only requests stop.
    if (joined_) return;
    joined_ = true;
    threads = std::move(threads_list_);
  }
  // Woken workers drain the queue before exiting, since they exit only when it is empty.
  work_ready_.notify_all();
  for (std::thread& t : threads) t.join();
  asio_pool_->join();
}

bool Runtime::shutdown_within(std::chrono::milliseconds bound) {
  stop_.request_stop();
  {
    std::unique_lock lock(mutex_);
    shutting_down_ = true;
    work_ready_.notify_all();
    // Returns false if `bound` passes with workers still running, and leaves them running; it
    // joins only after every worker has ended.
    if (!threads_ended_.wait_for(lock, bound, [this] { return threads_ == 0; })) return false;
  }
  shutdown();
  return true;
}

void MainThread::run(std::function<void()> work) {
  // Runs inline on the main thread, so such work runs before work that was posted earlier.
  if (is_current()) {
    work();
  } else {
    post(std::move(work));
  }
}

QueuedMainThread::QueuedMainThread() : owner_(std::this_thread::get_id()) {}

void QueuedMainThread::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
}

bool QueuedMainThread::is_current() const { return std::this_thread::get_id() == owner_; }

// Takes one item at a time, so work posted while running is run in the same call; returns how many
// items ran.
std::size_t QueuedMainThread::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    run_guarded(work);
    ++ran;
  }
}

}  // namespace corvane
