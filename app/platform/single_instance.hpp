#pragma once
// One running program per user: a Unix socket "{identifier}.sock" beside a
// lock file "{identifier}.lock", in a folder that only the user can write to
// (single_instance_folder(): normally $XDG_RUNTIME_DIR).
//
// The first start takes the lock (flock(2), which the kernel drops when the
// process ends, so a crash blocks no later start), binds the socket and
// keeps listening; a later start finds the lock held, connects, hands over
// its arguments and is told to exit. Another user cannot take the name
// first, since the folder is not theirs to write in; a peer of another user
// is dropped all the same.
//
// Threads: acquire() and the destructor on one thread. serve() starts a
// thread of the guard's own that takes later starts one at a time, each
// within kPeerDeadline, so a slow or silent peer holds up neither the
// caller's loop nor later starts for long; the callback runs on that thread.
// The destructor stops the thread (waiting for a callback in progress) and
// removes the socket file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "error.hpp"
#include "fs_util.hpp"

namespace corvane {

// The longest a later start may take to hand over its whole message.
inline constexpr std::chrono::milliseconds kPeerDeadline{2000};

// True for a folder that this user owns and that neither group nor others
// may write in (symbolic links followed). No error: anything else is false.
bool is_private_folder(const std::filesystem::path& folder);

// The guard's folder: `xdg_runtime_dir` when it is set, absolute and
// private; else `fallback` (the program's data folder), created with mode
// 0700 when missing, when it is absolute and private. Errors: kind Other
// when neither is usable (the caller then runs without the guard).
drive_core::Result<std::filesystem::path> single_instance_folder(const char* xdg_runtime_dir,
                                                                 const std::filesystem::path& fallback);

class SingleInstance {
 public:
  // The arguments went to the running instance; this process should exit 0.
  struct HandedOver {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;
  using OnHandover = std::function<void(std::vector<std::string> args)>;

  // Becomes the running instance in `folder`, or hands `args` to it. Errors:
  // the file and socket calls (kind Io), a holder of another user or a
  // holder that never answers (kind Other).
  static drive_core::Result<Outcome> acquire(const std::filesystem::path& folder, std::string_view identifier,
                                             const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes later starts on a thread of the guard's own and calls `on_handover`
  // there with each one's arguments. At most once.
  void serve(OnHandover on_handover);

  // The listening descriptor (non-blocking), readable when a later start
  // connects. For callers that serve without serve().
  int fd() const { return listener_.get(); }

  // Takes one waiting connection and returns the arguments it handed over;
  // none when nothing waits, the peer is another user, its message is
  // malformed or it is not all there within kPeerDeadline.
  std::optional<std::vector<std::string>> accept_one();

 private:
  SingleInstance(drive_core::fs_util::Fd lock, drive_core::fs_util::Fd listener, std::filesystem::path socket_path,
                 drive_core::fs_util::Fd wake_read, drive_core::fs_util::Fd wake_write)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {}

  drive_core::fs_util::Fd lock_;
  drive_core::fs_util::Fd listener_;
  std::filesystem::path socket_path_;
  // Written by the destructor to end the serving thread's wait.
  drive_core::fs_util::Fd wake_read_;
  drive_core::fs_util::Fd wake_write_;
  std::thread server_;
};

// The handover message: every argument followed by a NUL byte. Decoding
// refuses a message that does not end with NUL.
std::string encode_handover(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decode_handover(std::string_view message);

}  // namespace corvane
