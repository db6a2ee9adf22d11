/*
 * Keeps one running instance per identifier in a folder. The first start takes an exclusive flock
 * on "{identifier}.lock" and listens on the Unix socket "{identifier}.sock". A later start that
 * finds the lock taken connects to that socket, sends its arguments and waits for a one-byte
 * acknowledgement. Arguments travel as NUL-terminated strings, read until the sender shuts its
 * writing side, capped at 64 KiB. The holder's serve thread polls the listener and a wake pipe;
 * the destructor writes to that pipe, joins the thread and removes the socket name while the lock
 * is still held. Both sides check that the peer runs as their own uid and bound their I/O with
 * deadlines.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {

namespace {

using drive_core::Error;
using drive_core::Result;
using drive_core::fs_util::Fd;
using Clock = std::chrono::steady_clock;

// A handover never needs more; a larger message is refused.
constexpr std::size_t kMaxHandoverBytes = 64 * 1024;
// The single byte the holder sends back once it decoded a handover; the later start counts
// anything else, or nothing, as a refusal.
constexpr char kAck = '1';
// How long a later start keeps trying while the holder is starting up or
// ending (lock held, socket not yet or no longer there).
constexpr std::chrono::milliseconds kSettleTime{5000};
// The pause between tries within kSettleTime, which allows about 100 lock-and-connect tries in 5
// seconds.
constexpr std::chrono::milliseconds kSettleStep{50};

// Wraps the current errno with `what` as its context, for returning from a function that yields a
// Result.
std::unexpected<Error> errno_error(std::string what) {
  return std::unexpected(Error::from_errno(errno).context(std::move(what)));
}

// Builds a pathname socket address whose `length` covers the path and its terminating NUL. For
// example, a 20-byte path gives offsetof(sun_path) + 21. A path that does not fit with its NUL is
// refused rather than truncated; the zeroed addr supplies the NUL.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() + 1 > sizeof addr.sun_path) {
    return drive_core::fail("single-instance socket path of {} bytes does not fit: {}", text.size(), text);
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return addr;
}

// SO_PEERCRED gives the uid of the process at the other end; if the lookup fails, the peer counts
// as a different user.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Milliseconds left for poll, clamped to 0 once the deadline has passed so that poll returns at
// once; a negative timeout would make poll wait forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` has `events` or the deadline passes; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // EINTR restarts the poll with the time still left, and any other poll error counts as a
  // time-out. An error or hang-up event also counts as ready, and the following send or recv then
  // reports it.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Sends all bytes before the deadline, retrying EINTR; never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT keeps each send from blocking past the deadline even on the handing-over side's
    // blocking socket. MSG_NOSIGNAL turns a closed peer into EPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
      continue;
    }
    // Any other error, or a send that moved zero bytes, ends the transfer as failed.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer ends its side, within the deadline and the size cap.
std::optional<std::string> receive_all(int fd, Clock::time_point deadline) {
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
      continue;
    }
    if (n < 0) return std::nullopt;
    // Zero means the peer shut its writing side, which is how a message ends; an empty message is
    // a valid result.
    if (n == 0) return message;
    message.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending, so the size can exceed the cap by at most one buffer before the
    // message is refused.
    if (message.size() > kMaxHandoverBytes) return std::nullopt;
  }
}

// The outcome of one try to reach the holder: handed over, an error, or
// nobody listening yet (or any more) on the path.
struct Unreachable {};
using HandOver = std::variant<SingleInstance::HandedOver, Error, Unreachable>;

// Makes one try to reach the holder: connect, check its uid, send the arguments, then shut the
// write side so that the holder's receive_all sees the end, and wait for the acknowledgement.
// ENOENT (no socket file) and ECONNREFUSED (a file but nobody listening) mean the holder is
// starting or ending, so the caller retries.
HandOver hand_over(const sockaddr_un& addr, socklen_t length, const std::vector<std::string>& args) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return Error::from_errno(errno).context("single-instance socket");
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Unreachable{};
    return Error::from_errno(errno).context("reach the running instance");
  }
  if (!peer_is_same_user(sock.get())) return Error("the single-instance socket is held by another user's process");
  const auto deadline = Clock::now() + kPeerDeadline;
  if (!send_all(sock.get(), encode_handover(args), deadline) || ::shutdown(sock.get(), SHUT_WR) != 0) {
    return Error("the running instance did not take the handover");
  }
  // The holder answers after it read everything; it may be busy with another
  // start first, so wait for the acknowledgement a little longer.
  auto ack = receive_all(sock.get(), deadline + kPeerDeadline);
  if (!ack || *ack != std::string_view(&kAck, 1)) return Error("the running instance did not take the handover");
  return SingleInstance::HandedOver{};
}

}  // namespace

// A folder passes only if its path is absolute, stat finds a directory owned by this user, and no
// group or other write bit is set. stat follows symlinks, so the check applies to the link's
// target.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return folder.is_absolute() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<std::filesystem::path> single_instance_folder(const char* xdg_runtime_dir,
                                                     const std::filesystem::path& fallback) {
  // $XDG_RUNTIME_DIR is used only when it is set, non-empty and private; otherwise `fallback` is
  // tried.
  if (xdg_runtime_dir != nullptr && *xdg_runtime_dir != '\0' && is_private_folder(xdg_runtime_dir)) {
    return std::filesystem::path(xdg_runtime_dir);
  }
  // An existing fallback (EEXIST) is accepted here and judged by is_private_folder below. A
  // relative fallback is not created and fails that check.
  if (fallback.is_absolute() && ::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return errno_error(fmt::format("create {}", fallback.string()));
  }
  if (!is_private_folder(fallback)) {
    return drive_core::fail("no private folder for the single-instance guard ($XDG_RUNTIME_DIR, then {})",
                            fallback.string());
  }
  return fallback;
}

// Each argument is followed by a NUL, so {"a","bc"} becomes "a\0bc\0".
std::string encode_handover(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

// Accepts only a message that is empty or ends in NUL, so find always hits before the end. For
// example, "a\0bc\0" gives {"a","bc"}, "a\0\0" gives {"a",""}, and an empty message gives no
// arguments.
std::optional<std::vector<std::string>> decode_handover(std::string_view message) {
  if (!message.empty() && message.back() != '\0') return std::nullopt;
  std::vector<std::string> args;
  while (!message.empty()) {
    std::size_t end = message.find('\0');
    args.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return args;
}

// Returns either an owner that holds the lock and a listening socket, or HandedOver once a running
// holder acknowledged the arguments. The lock file itself is never removed here. The socket file
// is only unlinked and bound by whoever holds the lock.
Result<SingleInstance::Outcome> SingleInstance::acquire(const std::filesystem::path& folder,
                                                        std::string_view identifier,
                                                        const std::vector<std::string>& args) {
  const std::filesystem::path socket_path = folder / (std::string(identifier) + ".sock");
  const std::filesystem::path lock_path = folder / (std::string(identifier) + ".lock");
  socklen_t length = 0;
  DRIVE_TRY_DECLARE(sockaddr_un addr, socket_address(socket_path, length));
  // O_NOFOLLOW refuses a symlink at the lock path; O_CREAT lets the first start create the file
  // with mode 0600.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return errno_error(fmt::format("open {}", lock_path.string()));

  // The holder may be starting (lock taken, socket not yet listening) or
  // ending (socket gone, lock not yet dropped): try again for a while.
  const auto give_up = Clock::now() + kSettleTime;
  for (;;) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK. The kernel drops a flock when its
    // descriptor closes, which also happens when the holder's process dies.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // Ours now: a socket file left there is a dead holder's.
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return errno_error(fmt::format("remove {}", socket_path.string()));
      }
      // Non-blocking, so accept4 in the serve thread returns at once if a polled connection is
      // gone before it is taken.
      Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!listener.valid()) return errno_error("single-instance socket");
      if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        return errno_error(fmt::format("bind {}", socket_path.string()));
      }
      // A backlog of 8 lets several later starts queue while one handover is being read.
      if (::listen(listener.get(), 8) != 0) return errno_error("single-instance listen");
      int wake[2];
      if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return errno_error("single-instance pipe");
      return Outcome(std::unique_ptr<SingleInstance>(
          new SingleInstance(std::move(lock), std::move(listener), socket_path, Fd(wake[0]), Fd(wake[1]))));
    }
    // EINTR is retried like a held lock.
    if (errno != EWOULDBLOCK && errno != EINTR) return errno_error(fmt::format("lock {}", lock_path.string()));
    HandOver handed = hand_over(addr, length, args);
    if (std::holds_alternative<HandedOver>(handed)) return Outcome(HandedOver{});
    if (auto* error = std::get_if<Error>(&handed)) return std::unexpected(std::move(*error));
    // Only Unreachable gets here. A holder that never starts listening makes this start fail after
    // kSettleTime rather than loop forever.
    if (Clock::now() >= give_up) return drive_core::fail("the running instance never started listening");
    std::this_thread::sleep_for(kSettleStep);
  }
}

// Wakes and joins the serve thread before removing the socket name, so that no handover callback
// runs during removal. The lock and the descriptors close afterwards with the members.
SingleInstance::~SingleInstance() {
  if (server_.joinable()) {
    const char stop = 's';
    (void)!::write(wake_write_.get(), &stop, 1);
    server_.join();
  }
  // Still holding the lock: the name is ours to remove.
  ::unlink(socket_path_.c_str());
}

// Starts the thread that accepts handovers one at a time and calls `on_handover` on that thread.
// Call it at most once, since assigning over a joinable std::thread terminates the program.
void SingleInstance::serve(OnHandover on_handover) {
  server_ = std::thread([this, on_handover = std::move(on_handover)] {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      // Any poll error other than EINTR ends the thread quietly.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked before the listener, so a stop wins over pending connections.
      if (p[1].revents != 0) return;
      if (p[0].revents != 0) {
        if (auto args = accept_one()) on_handover(std::move(*args));
      }
    }
  });
}

// Reads one connection to its end within kPeerDeadline and acknowledges only a well-formed
// message. A failed accept, a foreign uid, a time-out, or an oversize or malformed message yields
// nullopt. A failed acknowledgement still returns the arguments.
std::optional<std::vector<std::string>> SingleInstance::accept_one() {
  Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn.valid()) return std::nullopt;
  if (!peer_is_same_user(conn.get())) return std::nullopt;
  const auto deadline = Clock::now() + kPeerDeadline;
  auto message = receive_all(conn.get(), deadline);
  if (!message) return std::nullopt;
  auto args = decode_handover(*message);
  if (args) send_all(conn.get(), std::string_view(&kAck, 1), deadline);
  return args;
}

}  // namespace corvane
