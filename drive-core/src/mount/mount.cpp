#include "mount/mount.hpp"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "crypto.hpp"
#include "log.hpp"
#include "mount/mapping.hpp"
#include "sync/engine.hpp"
#include "webdav/backend.hpp"
#include "webdav/server.hpp"

namespace drive_core::mount {
namespace {

using Millis = std::chrono::milliseconds;

Error cancelled() { return Error(ErrorKind::Cancelled, "mount cancelled"); }

// How one "net use" ended, shared with the thread that runs it.
struct AttemptOutcome {
  std::mutex mutex;
  std::condition_variable_any ended;
  std::optional<Result<void>> result;
};

// One map attempt on a thread of its own; a hung one is left to finish.
// Errors that end the mount at once: kind Timeout past the limit (the text
// names 30 seconds, the limit in use outside tests), kind TaskFailed when
// the thread cannot run, kind Cancelled when `stop` came and the attempt
// was still running after the grace. An attempt that ends within the grace
// gives its own outcome, so a mapping it made is known and can be removed.
// Anything else is the attempt's own failure.
Result<void> timed_map_attempt(const MountEnvironment& env, const LoopbackServer& server,
                               const std::string& mount_point, const std::stop_token& stop) {
  auto outcome = std::make_shared<AttemptOutcome>();
  try {
    std::thread([runner = env.runner, server, mount_point, outcome] {
      Result<void> mapped = map_drive(*runner, server, mount_point);
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(mapped);
      outcome->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error(ErrorKind::TaskFailed, fmt::format("mount task failed: {}", e.what())));
  }
  std::unique_lock lock(outcome->mutex);
  auto done = [&outcome] { return outcome->result.has_value(); };
  if (!outcome->ended.wait_for(lock, stop, env.attempt_timeout, done)) {
    if (!stop.stop_requested()) return fail(Error(ErrorKind::Timeout, "mount timed out after 30 seconds"));
    if (!outcome->ended.wait_for(lock, env.stop_grace, done)) {
      append_mount_log(env.paths, "mount cancelled while net use still runs; it is left to finish");
      return fail(cancelled());
    }
  }
  return std::move(*outcome->result);
}

// The attach: credential clean-up, the mount point, and up to 16 attempts.
// Success also when `stop` came while the mapping attempt that succeeded
// ran: the caller removes that mapping.
Result<void> attach(const MountEnvironment& env, const LoopbackServer& server, const std::string& mount_point,
                    const std::stop_token& stop) {
  auto log = logger(log_target::kMount);
  clear_loopback_credentials(*env.runner);
  DRIVE_TRY(ensure_mount_dir(mount_point));
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kMapAttempts; ++attempt) {
    if (stop.stop_requested()) return fail(cancelled());
    Result<void> mapped = timed_map_attempt(env, server, mount_point, stop);
    if (mapped) {
      append_mount_log(env.paths, fmt::format("net use attempt {}/{}: OK", attempt, kMapAttempts));
      return {};
    }
    const Error& error = mapped.error();
    if (error.has(ErrorKind::Timeout) || error.has(ErrorKind::TaskFailed) || error.has(ErrorKind::Cancelled)) {
      return mapped;  // no further attempt
    }
    const std::string& message = mapped.error().message();
    append_mount_log(env.paths, fmt::format("net use attempt {}/{}: {}", attempt, kMapAttempts, message));
    log->warn("mount attempt {}/{} failed: {}", attempt, kMapAttempts, message);
    last = std::move(mapped.error());
    if (attempt < kMapAttempts && !env.sleeper(std::chrono::seconds(std::min(attempt, 7)), stop)) {
      return fail(cancelled());
    }
  }
  clear_loopback_credentials(*env.runner);
  return std::unexpected(std::move(*last));
}

// What the server's readiness signal said.
struct Readiness {
  enum class Kind { Listening, TimedOut, BindFailed, Closed };
  Kind kind;
  std::uint16_t port = 0;
  std::optional<Error> error{};
};

// The body of the thread "webdav-server".
void run_webdav_server(webdav::ServerStart start) {
  pthread_setname_np(pthread_self(), "webdav-server");
  webdav::serve_webdav(std::move(start));
}

Readiness await_readiness(std::future<Result<std::uint16_t>>& ready, Millis limit) {
  if (ready.wait_for(limit) == std::future_status::timeout) return {Readiness::Kind::TimedOut};
  try {
    Result<std::uint16_t> bound = ready.get();
    if (!bound) return {Readiness::Kind::BindFailed, 0, std::move(bound.error())};
    return {Readiness::Kind::Listening, *bound};
  } catch (const std::future_error&) {
    // The thread ended, dropping its sender, before it said anything.
    return {Readiness::Kind::Closed};
  }
}

}  // namespace

MountHandle::MountHandle(webdav::StopSender shutdown, std::string mount_point, std::thread server_thread,
                         std::uint16_t port)
    : shutdown_(std::move(shutdown)),
      mount_point_(std::move(mount_point)),
      server_thread_(std::move(server_thread)),
      port_(port) {}

// The thread is waited for, not let go: a server thread left running would
// still use the engine and the loggers while the process exits and
// destroys them. Stopping takes only as long as file work already running.
void MountHandle::let_go() {
  shutdown_.reset();  // sends the stop signal
  if (server_thread_ && server_thread_->joinable()) server_thread_->join();
  server_thread_.reset();
}

MountHandle::~MountHandle() { let_go(); }

MountHandle& MountHandle::operator=(MountHandle&& other) noexcept {
  if (this != &other) {
    let_go();
    shutdown_ = std::move(other.shutdown_);
    mount_point_ = std::move(other.mount_point_);
    server_thread_ = std::move(other.server_thread_);
    port_ = other.port_;
  }
  return *this;
}

Result<MountHandle> start_webdav_mount(std::shared_ptr<sync::DriveEngine> engine, const std::string& mount_point,
                                       std::uint16_t port, const MountEnvironment& env, std::stop_token stop) {
  if (stop.stop_requested()) return fail(cancelled());
  auto log = logger(log_target::kMount);
  append_mount_log(env.paths, fmt::format("mount_webdav start: mount_point={} port={}", mount_point, port));
  if (is_drive_mapped(*env.runner, mount_point)) {
    log->info("removing stale mount at {}", mount_point);
    append_mount_log(env.paths, "found stale mapping at mount point \u2014 detaching");
    (void)unmap_drive(*env.runner, mount_point);
  }

  auto server_stop = std::make_shared<webdav::StopState>();
  webdav::StopSender shutdown(server_stop);
  webdav::ServerStart start;
  start.mount_token = uuid_v4_simple();
  start.backend = webdav::engine_backend(std::move(engine));
  start.port = port;
  start.folders_above_mount = env.folders_above_mount;
  start.upload_dir = env.paths.temp;
  start.stop = server_stop;
  const std::string token = start.mount_token;
  std::future<Result<std::uint16_t>> ready = start.ready.get_future();

  std::thread server;
  try {
    server = std::thread(run_webdav_server, std::move(start));
  } catch (const std::system_error& e) {
    return fail("failed to spawn WebDAV server thread: {}", e.what());
  }

  // Readiness. A thread that reported, or ended, is waited for (it has
  // nothing left to do but end); one that never reported is let go, since
  // waiting for it could hang the mount.
  Readiness readiness = await_readiness(ready, env.ready_timeout);
  switch (readiness.kind) {
    case Readiness::Kind::TimedOut:
      append_mount_log(env.paths, "server did not become ready within 30s (timeout)");
      shutdown.send();
      server.detach();
      return fail("local WebDAV server did not become ready within 30s");
    case Readiness::Kind::Closed:
      append_mount_log(env.paths, "server thread ended before signalling readiness");
      server.join();
      return fail("local WebDAV server stopped before it finished starting");
    case Readiness::Kind::BindFailed:
      append_mount_log(env.paths,
                       fmt::format("server bind FAILED on 127.0.0.1:{}: {}", port, readiness.error->message()));
      shutdown.send();
      server.join();
      return fail("local WebDAV server could not start on 127.0.0.1:{}: {}", port, readiness.error->message());
    case Readiness::Kind::Listening: break;
  }
  const std::uint16_t listening = readiness.port;
  append_mount_log(env.paths, fmt::format("WebDAV server bound and ready on 127.0.0.1:{}", listening));

  Result<void> attached = attach(env, LoopbackServer{listening, token}, mount_point, stop);
  if (!attached) {
    // A stop (the program is ending) is no failure of the attach.
    append_mount_log(env.paths,
                     attached.error().has(ErrorKind::Cancelled)
                         ? std::string("attach (net use) cancelled")
                         : fmt::format("attach (net use) ultimately FAILED: {}", attached.error().message()));
    shutdown.send();
    server.join();
    return std::unexpected(std::move(attached.error()));
  }
  append_mount_log(env.paths, fmt::format("MOUNTED ok at {}", mount_point));
  MountHandle handle(std::move(shutdown), mount_point, std::move(server), listening);
  if (stop.stop_requested()) {
    // Cancelled while the mapping was made: nobody will take the handle.
    append_mount_log(env.paths, "mount cancelled after it was made \u2014 unmounting");
    (void)unmount_webdav(std::move(handle), env);
    return fail(cancelled());
  }
  return handle;
}

Result<void> unmount_webdav(MountHandle handle, const MountEnvironment& env) {
  handle.shutdown_.reset();  // sends the stop signal; ignored when the server has ended
  if (handle.server_thread_ && handle.server_thread_->joinable()) handle.server_thread_->join();
  handle.server_thread_.reset();
  Result<void> removed = unmap_drive(*env.runner, handle.mount_point_);
  if (handle.port_) clear_loopback_credentials(*env.runner);
  return removed;
}

}  // namespace drive_core::mount
