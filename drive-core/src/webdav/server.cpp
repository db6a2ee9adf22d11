#include "webdav/server.hpp"

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"
#include "webdav/connection.hpp"
#include "webdav/context.hpp"

namespace drive_core::webdav {

// The waker runs under the lock, so replacing it (as the server does before
// it tears its runtime down) waits for a waker that is running.
void StopState::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (waker_) waker_();
  waker_ = nullptr;
}

void StopState::on_stop(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    waker();
    return;
  }
  waker_ = std::move(waker);
}

bool StopState::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

namespace {

using asio::ip::tcp;

constexpr int kWorkerThreads = 2;
constexpr std::size_t kBlockingThreads = 16;

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& workers,
                                  std::shared_ptr<ServerContext> context, const StopState& stop,
                                  std::uint16_t port) {
  auto log = logger(log_target::kWebdavServer);
  for (;;) {
    // Each connection gets a strand of its own on the two workers.
    tcp::socket socket(asio::make_strand(workers));
    std::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (stop.stopped()) {
      log->info("WebDAV server on loopback port {} shutting down", port);
      co_return;
    }
    if (ec) {
      log->warn("WebDAV accept failed: {}", ec.message());
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_connection(std::move(socket), context), asio::detached);
  }
}

// Opens, binds and listens on 127.0.0.1:port.
Result<void> bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Error(ErrorKind::Io, fmt::format("{} (os error {})", ec.message(), ec.value())));
  return {};
}

}  // namespace

void serve_webdav(ServerStart start) {
  auto log = logger(log_target::kWebdavServer);
  asio::io_context accept_io(1);
  asio::io_context workers;
  asio::thread_pool blocking(kBlockingThreads);

  auto context = std::make_shared<ServerContext>();
  context->backend = std::move(start.backend);
  context->mount_prefix = "/drive/" + start.mount_token;
  context->locks = std::make_shared<LockTable>();
  context->blocking_pool = &blocking;
  context->upload_dir = start.upload_dir;
  context->request_deadline = start.request_deadline;

  tcp::acceptor acceptor(accept_io);
  if (auto bound = bind_loopback(acceptor, start.port); !bound) {
    log->error("WebDAV server failed to bind 127.0.0.1:{}: {}", start.port, bound.error().message());
    start.ready.set_value(std::unexpected(bound.error()));
    blocking.join();
    return;
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  log->info("WebDAV server listening on loopback port {}", port);
  start.ready.set_value(port);

  // The stop signal closes the listener from the accept loop's own thread.
  start.stop->on_stop([&accept_io, &acceptor] {
    asio::post(accept_io, [&acceptor] {
      std::error_code ignored;
      acceptor.close(ignored);
    });
  });

  auto guard = asio::make_work_guard(workers);
  std::vector<std::thread> worker_threads;
  for (int i = 0; i < kWorkerThreads; ++i) worker_threads.emplace_back([&workers] { workers.run(); });

  asio::co_spawn(accept_io, accept_loop(acceptor, workers, context, *start.stop, port), asio::detached);
  accept_io.run();

  // Shut down: cancel the connection tasks where they wait, let blocking
  // work already running finish, then unwind the tasks' frames.
  start.stop->on_stop([] {});
  guard.reset();
  workers.stop();
  for (std::thread& t : worker_threads) t.join();
  blocking.join();
}

}  // namespace drive_core::webdav
