#pragma once
// The SQL Server Browser lookup of a named instance's TCP port: a unicast
// instance request (MS-SQLR CLNT_UCAST_INST) over UDP, one answer read.
//
// The request and reply functions are pure; lookup_instance_port blocks its
// thread for at most the given time-out. Thread-safe.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::sqlserver {

// 0x04, the instance name, NUL.
std::string browser_request(std::string_view instance);

// The "tcp" port of the instance in a SVR_RESP datagram (0x05, length,
// "ServerName;X;InstanceName;Y;...;tcp;1433;...;;" records). The instance
// name is compared without regard to ASCII case. None when the datagram is
// malformed or names no usable TCP port for the instance.
std::optional<std::uint16_t> parse_browser_reply(std::string_view datagram, std::string_view instance);

enum class BrowserOutcome { Port, NoAnswer, NoTcpPort };

struct BrowserAnswer {
  BrowserOutcome outcome = BrowserOutcome::NoAnswer;
  std::uint16_t port = 0;
};

// Asks the Browser at `address` (its port set to the Browser's port) for
// the instance. NoAnswer after the time-out, or at once when the port is
// unreachable; NoTcpPort when the answer names no TCP port. A socket that
// cannot even be made is an error.
Result<BrowserAnswer> lookup_instance_port(const sockaddr* address, socklen_t address_length, std::string_view instance,
                                           std::chrono::milliseconds timeout);

}  // namespace drive_core::sqlserver
