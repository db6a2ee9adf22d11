#pragma once
// The shell's two executors.
//
// Runtime is the shared runtime of commands, tray actions and background
// tasks. spawn() runs a task on a thread of its task pool, which grows on
// demand (a pool thread idle for a while ends), so a long command or a
// sleeping background loop never keeps another task waiting. Tasks block
// freely (HTTP, SQLite, files, process runs). spawn_loop() hands the task
// the runtime's stop token: long loops wait with wait_for() and end when the
// runtime shuts down. Code that wants Asio (timers, sockets, coroutines)
// posts to executor(), an asio::thread_pool with one worker per logical
// processor; blocking work from there goes back through spawn().
//
// MainThread is the executor of the event-loop thread: synchronous commands
// and tray and window events run there. The desktop build posts into the
// GTK main loop; QueuedMainThread is the headless one, a queue that a test
// (or any loop) drains with run_pending().
//
// Threads: every method is thread-safe. A task that throws is logged
// (ERROR, target zellow_drive_lib) and dropped; exceptions never cross
// threads. Shutting down (destructor or shutdown()) requests stop, then
// waits for every running and queued task to end; shutdown_within() waits
// only so long, for a program that must end whatever its tasks do.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace asio {
class thread_pool;
}

namespace corvane {

// Waits up to `duration` or until `stop` is requested; false when stopped.
bool wait_for(std::chrono::milliseconds duration, std::stop_token stop);

class Runtime {
 public:
  static constexpr std::size_t kMaxTaskThreads = 256;

  // `workers`: threads of the Asio pool (0: one per logical processor).
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the task on the task pool; never awaited. Dropped after shutdown.
  void spawn(std::function<void()> task);
  // The same for a task that watches the runtime's stop token.
  void spawn_loop(std::function<void(std::stop_token)> loop);

  std::stop_token stop_token() const { return stop_.get_token(); }
  // Requests stop of every loop and of work that watches the stop token (a
  // mount under way), without waiting; the program is ending. Tasks still
  // run and spawn() still takes new ones until shutdown.
  void request_stop() { stop_.request_stop(); }
  asio::thread_pool& executor();

  // Blocks until every task spawned with spawn() has ended; loops may go
  // on (tests; never from a task).
  void wait_idle();
  // Requests stop and joins every pool thread. Idempotent.
  void shutdown();
  // Requests stop and waits up to `bound` for every pool thread to end;
  // true (all joined) when they did. False when a task still runs (one
  // blocked on a network call without time-out, say): nothing is joined,
  // and the Runtime must not be destroyed, since that would wait for it;
  // the process ends without destroying it (std::_Exit).
  bool shutdown_within(std::chrono::milliseconds bound);

 private:
  void worker_main();
  // Under mutex_: wakes a waiting thread for the new item or starts one.
  void add_thread_if_needed();

  std::stop_source stop_;
  std::unique_ptr<asio::thread_pool> asio_pool_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::condition_variable threads_ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;     // pool threads started and not yet returned
  std::size_t waiting_ = 0;     // pool threads waiting for work
  std::size_t unfinished_ = 0;  // spawn() tasks queued or running
  bool shutting_down_ = false;
  bool joined_ = false;  // shutdown() has begun joining
  std::vector<std::thread> threads_list_;
};

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues work for the main thread.
  virtual void post(std::function<void()> work) = 0;
  // True on the main thread itself.
  virtual bool is_current() const = 0;
  // Runs the work now when called on the main thread, else posts it.
  void run(std::function<void()> work);
};

// The headless main thread: the thread that constructs it is the main
// thread; posted work waits until that thread calls run_pending().
class QueuedMainThread final : public MainThread {
 public:
  QueuedMainThread();
  void post(std::function<void()> work) override;
  bool is_current() const override;
  // Runs everything queued, including work queued meanwhile; returns how
  // many items ran. Call on the main thread.
  std::size_t run_pending();

 private:
  std::thread::id owner_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace corvane
