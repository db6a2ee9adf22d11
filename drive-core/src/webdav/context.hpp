#pragma once
// What every connection task of one server shares. Internal to the server.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/thread_pool.hpp>

#include "webdav/above_mount.hpp"
#include "webdav/backend.hpp"
#include "webdav/locks.hpp"

namespace drive_core::webdav {

// The whole request must arrive within this time.
inline constexpr std::chrono::seconds kRequestDeadline{90};

struct ServerContext {
  std::shared_ptr<DriveBackend> backend;
  std::string mount_prefix;  // "/drive/{token}"; read only
  FoldersAboveMount folders_above_mount = FoldersAboveMount::Listed;
  std::shared_ptr<LockTable> locks;
  asio::thread_pool* blocking_pool = nullptr;  // outlives every task
  // Spooling of upload bodies only, so a body that has arrived never waits
  // behind slow engine calls; outlives every task.
  asio::thread_pool* spool_pool = nullptr;
  std::filesystem::path upload_dir;
  std::chrono::steady_clock::duration request_deadline = kRequestDeadline;
};

}  // namespace drive_core::webdav
