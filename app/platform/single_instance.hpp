#pragma once
// One running program per user: an abstract Unix socket named from the
// program's identifier and the user id.
//
// The first start binds the name and keeps listening; a later start finds
// the name taken, connects, hands over its arguments and is told to exit.
// Only a peer of the same user counts: a connection from another user is
// dropped, and a name held by another user's process is an error (the
// caller then runs without the guard). Not thread-safe; the owner polls
// fd() from its event loop and calls accept_one() when it is readable.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace corvane {

// The socket name (without the leading NUL): "{identifier}-{uid}".
std::string single_instance_name(std::string_view identifier, unsigned uid);

class SingleInstance {
 public:
  // The arguments went to the running instance; this process should exit 0.
  struct HandedOver {};
  using Outcome = std::variant<std::unique_ptr<SingleInstance>, HandedOver>;

  // Binds `name`, or hands `args` to the process that holds it. Errors: the
  // socket calls, or a holder of another user (kind Other).
  static drive_core::Result<Outcome> acquire(const std::string& name,
                                             const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The listening descriptor, readable when a later start connects.
  int fd() const { return fd_; }

  // Takes one waiting connection and returns the arguments it handed over;
  // none when nothing waits, the peer is another user or its message is
  // malformed. Waits at most about a second for a slow peer.
  std::optional<std::vector<std::string>> accept_one();

 private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_;
};

// The handover message: every argument followed by a NUL byte. Decoding
// refuses a message that does not end with NUL.
std::string encode_handover(const std::vector<std::string>& args);
std::optional<std::vector<std::string>> decode_handover(std::string_view message);

}  // namespace corvane
