#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fs_util.hpp"

namespace corvane {

namespace {

using drive_core::Error;
using drive_core::Result;

// A handover never needs more; a larger message is refused.
constexpr std::size_t kMaxHandoverBytes = 64 * 1024;
constexpr char kAck = '1';

using drive_core::fs_util::Fd;

Result<sockaddr_un> abstract_address(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) {
    return drive_core::fail("single-instance name of {} bytes does not fit", name.size());
  }
  addr.sun_path[0] = '\0';
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sends all bytes over a socket, retrying EINTR; never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<SingleInstance::Outcome> hand_over(const sockaddr_un& addr, socklen_t length,
                                          const std::vector<std::string>& args) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::unexpected(Error::from_errno(errno).context("single-instance socket"));
  set_timeouts(sock.get(), 5);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    return std::unexpected(Error::from_errno(errno).context("reach the running instance"));
  }
  if (!peer_is_same_user(sock.get())) {
    return drive_core::fail("the single-instance name is held by another user's process");
  }
  if (!send_all(sock.get(), encode_handover(args)) || ::shutdown(sock.get(), SHUT_WR) != 0) {
    return std::unexpected(Error::from_errno(errno).context("hand over to the running instance"));
  }
  char ack = 0;
  ssize_t n;
  do n = ::recv(sock.get(), &ack, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n != 1 || ack != kAck) return drive_core::fail("the running instance did not take the handover");
  return SingleInstance::HandedOver{};
}

}  // namespace

std::string single_instance_name(std::string_view identifier, unsigned uid) {
  return std::string(identifier) + "-" + std::to_string(uid);
}

std::string encode_handover(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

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

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& name,
                                                        const std::vector<std::string>& args) {
  socklen_t length = 0;
  sockaddr_un addr;
  DRIVE_TRY_ASSIGN(addr, abstract_address(name, length));
  // A few rounds cover the holder exiting between our bind and our connect.
  for (int round = 0; round < 3; ++round) {
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return std::unexpected(Error::from_errno(errno).context("single-instance socket"));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0) {
      if (::listen(sock.get(), 8) != 0) {
        return std::unexpected(Error::from_errno(errno).context("single-instance listen"));
      }
      return Outcome(std::unique_ptr<SingleInstance>(new SingleInstance(sock.release())));
    }
    if (errno != EADDRINUSE) return std::unexpected(Error::from_errno(errno).context("single-instance bind"));
    auto handed = hand_over(addr, length, args);
    if (handed || round == 2) return handed;
  }
  return drive_core::fail("single-instance guard could not settle");
}

SingleInstance::~SingleInstance() { ::close(fd_); }

std::optional<std::vector<std::string>> SingleInstance::accept_one() {
  Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn.valid()) return std::nullopt;
  if (!peer_is_same_user(conn.get())) return std::nullopt;
  set_timeouts(conn.get(), 1);
  std::string message;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    message.append(buffer, static_cast<std::size_t>(n));
    if (message.size() > kMaxHandoverBytes) return std::nullopt;
  }
  auto args = decode_handover(message);
  if (args) send_all(conn.get(), std::string_view(&kAck, 1));
  return args;
}

}  // namespace corvane
