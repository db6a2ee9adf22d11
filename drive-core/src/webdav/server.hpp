#pragma once
// The loopback WebDAV server of one mount: binds 127.0.0.1 at a port, says
// once whether it listens, and serves one request per connection until its
// stop signal arrives or its stop sender is dropped.
//
// serve_webdav() blocks the calling thread, which drives the accept loop;
// connection tasks run on two worker threads of the server's own runtime and
// their blocking work (engine, libcurl, files) on its blocking pool. Stopping
// closes the listener, cancels the connection tasks at their next suspension
// point and lets blocking work already running finish; temporary files are
// deleted by their owners as the tasks unwind.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "error.hpp"
#include "webdav/above_mount.hpp"
#include "webdav/backend.hpp"
#include "webdav/stop_signal.hpp"

namespace drive_core::webdav {

struct ServerStart {
  std::string mount_token;  // 32 lower-case hex digits, new per mount
  std::shared_ptr<DriveBackend> backend;
  std::uint16_t port = 0;  // 0 asks the system for a free port (tests)
  // What a PROPFIND of "/" or "/drive" gets: the mount passes the choice of
  // the platform's WebDAV client.
  FoldersAboveMount folders_above_mount = FoldersAboveMount::Listed;
  std::filesystem::path upload_dir;  // where PUT bodies are spooled
  // The whole request must arrive within this time (shorter in tests).
  std::chrono::steady_clock::duration request_deadline = std::chrono::seconds(90);
  // The bound port, or the bind error; set at most once.
  std::promise<Result<std::uint16_t>> ready;
  std::shared_ptr<StopState> stop;
  // Starts each of the server's own threads; unset: std::thread. Tests
  // make it fail to see the failure reported through `ready`.
  std::function<std::thread(std::function<void()>)> start_thread;
};

// Serves until stopped. A failure to start (threads, bind) is reported
// through `ready`, a bind failure also logged; nothing is thrown, whatever
// fails inside.
void serve_webdav(ServerStart start);

}  // namespace drive_core::webdav
