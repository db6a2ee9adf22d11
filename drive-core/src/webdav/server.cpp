#include "webdav/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "log.hpp"
#include "scope_exit.hpp"
#include "webdav/connection.hpp"
#include "webdav/context.hpp"
#include "webdav/paths.hpp"
#include "webdav/repeated_warning.hpp"

namespace drive_core::webdav {
namespace {

using asio::ip::tcp;

constexpr int kWorkerThreads = 2;
constexpr std::size_t kBlockingThreads = 16;
// Upload spooling has threads of its own: a body that has arrived must not
// wait behind slow engine calls.
constexpr std::size_t kSpoolThreads = 4;
// After a failed accept (out of descriptors, above all) the loop waits this
// long instead of retrying at once, and warns at most once per interval.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kAcceptWarningInterval = std::chrono::seconds(1);

std::string accept_failure(const std::string& error, std::uint64_t count) {
  if (count <= 1) return error;
  return fmt::format("{} ({} failures since the last report)", error, count);
}

// Accept failures that are the client's doing and are retried silently.
bool retry_silently(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// The two workers, each an event loop run by one thread: a connection
// stays on the worker it is given, so its task needs no strand and the
// workers share no queue or lock.
struct Workers {
  std::array<asio::io_context, kWorkerThreads> loops{asio::io_context(1), asio::io_context(1)};
  std::size_t next = 0;  // the accept loop's own: round robin
  asio::io_context& take() {
    asio::io_context& loop = loops[next];
    next = (next + 1) % loops.size();
    return loop;
  }
};

// How a connection task ends with an exception: a log line.
void report_failure(std::exception_ptr thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    logger(log_target::kWebdavServer)->error("WebDAV connection task failed: {}", e.what());
  } catch (...) {
    logger(log_target::kWebdavServer)->error("WebDAV connection task failed");
  }
}

// Starts a connection's task on its worker, from the worker's thread: the
// task's frames are then made and freed by the one thread, from and back to
// its own caches, not made by the accept loop's thread and freed by the
// worker's. The task registers the connection with the worker's event loop
// only if it has to wait.
void start_connection(asio::io_context& loop, fs_util::Fd socket, const std::shared_ptr<ServerContext>& context) {
  try {
    asio::co_spawn(loop, handle_connection(loop.get_executor(), std::move(socket), context), report_failure);
  } catch (const std::exception& e) {
    logger(log_target::kWebdavServer)->error("WebDAV connection task failed: {}", e.what());
  }
}

// What ends the accept loop's waits: the stop signal shuts the listener
// down (a blocked accept returns at once) and wakes a pause after a failure.
struct AcceptWake {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
};

// The accept loop, on the server's own thread: accept blocks in the kernel
// until a connection arrives (one system call per connection, where waiting
// on an event loop first took three), and each connection's task is started
// on a worker.
void accept_loop(tcp::acceptor& acceptor, Workers& workers, const std::shared_ptr<ServerContext>& context,
                 const StopState& stop, AcceptWake& wake, std::uint16_t port) {
  auto log = logger(log_target::kWebdavServer);
  RepeatedWarning warning(kAcceptWarningInterval);
  std::string last_error;
  for (;;) {
    // accept4 so that the connection is close-on-exec from its first moment.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int accept_errno = errno;
    if (stop.stopped()) {
      if (fd >= 0) ::close(fd);
      log->info("WebDAV server on loopback port {} shutting down", port);
      return;
    }
    if (fd < 0 && retry_silently(accept_errno)) continue;
    std::error_code ec;
    if (fd < 0) ec = std::error_code(accept_errno, std::system_category());
    // Handing the connection over can throw (out of memory); that counts as
    // a failed accept, never ends the loop.
    std::string failure;
    if (!ec) {
      try {
        asio::io_context& loop = workers.take();
        asio::post(loop, [&loop, socket = fs_util::Fd(fd), context]() mutable {
          start_connection(loop, std::move(socket), context);
        });
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (ec || !failure.empty()) {
      last_error = failure.empty() ? ec.message() : failure;
      if (std::uint64_t count = warning.note(RepeatedWarning::Clock::now())) {
        log->warn("WebDAV accept failed: {}", accept_failure(last_error, count));
      }
      std::unique_lock lock(wake.mutex);
      wake.cv.wait_for(lock, kAcceptPause, [&wake] { return wake.stopped; });
      continue;
    }
    if (std::uint64_t held = warning.take_held()) {
      log->warn("WebDAV accept failed: {}", accept_failure(last_error, held));
    }
  }
}

Error io_error(const std::error_code& ec) {
  return Error(ErrorKind::Io, fmt::format("{} (os error {})", ec.message(), ec.value()));
}

// Opens (close-on-exec), binds and listens on 127.0.0.1:port.
Result<void> bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error(std::error_code(errno, std::system_category())));
  std::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(io_error(ec));
  }
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

// The server's private runtime: two workers run the connection tasks, a
// blocking pool their engine and file work, a small pool the spooling of
// uploads. Destroying it stops the workers, lets work already running on
// the pools finish, then frees what is left of the tasks.
struct Runtime {
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() {
    for (auto& guard : guards) guard.reset();
    for (asio::io_context& loop : workers.loops) loop.stop();
    for (std::thread& t : threads) t.join();
    blocking.join();
    spool.join();
  }

  // Starts the workers. Throws what starting a thread throws; the threads
  // already started end with the runtime.
  void start(const std::function<std::thread(std::function<void()>)>& start_thread) {
    for (asio::io_context& loop : workers.loops) {
      auto run = [&loop] {
        for (;;) {
          try {
            loop.run();
            return;
          } catch (const std::exception& e) {
            logger(log_target::kWebdavServer)->error("WebDAV worker: {}", e.what());
          }
        }
      };
      threads.push_back(start_thread ? start_thread(run) : std::thread(run));
    }
  }

  // Keeps a timer of each worker pending and earlier than any connection's
  // deadline: asio re-arms the kernel's timer only for a new earliest timer,
  // so a connection then arms its deadline without a system call.
  void keep_horizon(std::chrono::steady_clock::duration deadline) {
    const auto period = std::max<std::chrono::steady_clock::duration>(deadline / 2, std::chrono::milliseconds(1));
    for (asio::steady_timer& timer : horizons) arm_horizon(timer, period);
  }
  static void arm_horizon(asio::steady_timer& timer, std::chrono::steady_clock::duration period) {
    timer.expires_after(period);
    timer.async_wait([&timer, period](std::error_code ec) {
      if (!ec) arm_horizon(timer, period);
    });
  }

  Workers workers;
  std::array<asio::executor_work_guard<asio::io_context::executor_type>, kWorkerThreads> guards{
      asio::make_work_guard(workers.loops[0]), asio::make_work_guard(workers.loops[1])};
  std::array<asio::steady_timer, kWorkerThreads> horizons{asio::steady_timer(workers.loops[0]),
                                                          asio::steady_timer(workers.loops[1])};
  asio::thread_pool blocking{kBlockingThreads};
  asio::thread_pool spool{kSpoolThreads};
  std::vector<std::thread> threads;
};

// The whole server; `ready_sent` tells the caller whether readiness went out
// before an exception escaped.
void serve(ServerStart& start, bool& ready_sent) {
  auto log = logger(log_target::kWebdavServer);
  asio::io_context accept_io(1);  // the listener's home; it runs no loop
  Runtime runtime;
  runtime.start(start.start_thread);
  // The workers' socket machinery (an epoll set, an eventfd) is made now,
  // not with the first connection, when descriptors may have run out.
  for (asio::io_context& loop : runtime.workers.loops) {
    tcp::socket ready_made(loop);
  }

  auto context = std::make_shared<ServerContext>();
  context->backend = std::move(start.backend);
  context->mount_prefix = mount_prefix(start.mount_token);
  context->folders_above_mount = start.folders_above_mount;
  context->locks = std::make_shared<LockTable>();
  context->blocking_pool = &runtime.blocking;
  context->spool_pool = &runtime.spool;
  context->upload_dir = start.upload_dir;
  context->request_deadline = start.request_deadline;
  runtime.keep_horizon(context->request_deadline);

  tcp::acceptor acceptor(accept_io);
  auto bound = bind_loopback(acceptor, start.port);
  std::error_code ec;
  const std::uint16_t port = bound ? acceptor.local_endpoint(ec).port() : 0;
  if (bound && ec) bound = std::unexpected(io_error(ec));
  if (!bound) {
    log->error("WebDAV server failed to bind 127.0.0.1:{}: {}", start.port, bound.error().message());
    ready_sent = true;
    start.ready.set_value(std::unexpected(bound.error()));
    return;
  }
  log->info("WebDAV server listening on loopback port {}", port);
  ready_sent = true;
  start.ready.set_value(port);

  // The stop signal shuts the listener down, which ends a blocked accept,
  // and wakes a pause; the listener is closed when the loop has ended.
  AcceptWake wake;
  // The stop signal is left without a waker when the loop ends, however it
  // ends: the waker refers to the loop's own objects.
  const ScopeExit clear_waker{[&stop = *start.stop] { stop.on_stop([] {}); }};
  start.stop->on_stop([&wake, listener = acceptor.native_handle()] {
    ::shutdown(listener, SHUT_RDWR);
    {
      std::lock_guard lock(wake.mutex);
      wake.stopped = true;
    }
    wake.cv.notify_all();
  });
  accept_loop(acceptor, runtime.workers, context, *start.stop, wake, port);
  // Shut down as the runtime goes: the connection tasks are cancelled where
  // they wait, blocking work already running finishes, then the tasks'
  // frames unwind.
}

}  // namespace

void serve_webdav(ServerStart start) {
  bool ready_sent = false;
  std::string failure;
  try {
    serve(start, ready_sent);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Nothing escapes the server's thread: before readiness the failure is
  // the readiness error, after it a log line.
  if (!ready_sent) {
    start.ready.set_value(std::unexpected(Error(ErrorKind::Io, failure)));
  } else {
    logger(log_target::kWebdavServer)->error("WebDAV server on loopback port {} failed: {}", start.port, failure);
  }
}

}  // namespace drive_core::webdav
