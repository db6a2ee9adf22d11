/*
 * Finds a named SQL Server instance's TCP port by asking the SQL Server Browser over UDP.
 * browser_request builds the one-datagram question, and lookup_instance_port sends it on a
 * connected socket and waits until a deadline for a reply that begins with 0x05.
 * parse_browser_reply then searches that reply's records for the instance. Only the first such
 * reply is used; it yields either a port or NoTcpPort.
 */
#include "sqlserver/browser.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <vector>

#include "fs_util.hpp"
#include "text.hpp"

namespace drive_core::sqlserver {
namespace {

// Keeps empty pieces: "a;;b" gives "a", "", "b", and a text without the separator gives one piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    if (end == text.npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string browser_request(std::string_view instance) {
  std::string request;
  request += '\x04';
  request += instance;
  request += '\0';
  return request;
}

std::optional<std::uint16_t> parse_browser_reply(std::string_view datagram, std::string_view instance) {
  if (datagram.size() < 3 || datagram[0] != '\x05') return std::nullopt;
  // The two length bytes are little-endian: 0x10 then 0x00 give 16.
  const std::size_t length = static_cast<unsigned char>(datagram[1]) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(datagram[2])) << 8);
  std::string_view data = datagram.substr(3);
  // A length shorter than what arrived cuts the data; a longer one is not treated as an error.
  if (length < data.size()) data = data.substr(0, length);

  // Records end with ";;"; each is "key;value;key;value...".
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find(";;", start);
    if (end == data.npos) end = data.size();
    const std::vector<std::string_view> fields = split(data.substr(start, end - start), ';');
    std::optional<std::string_view> name;
    std::optional<std::string_view> tcp;
    // Fields are read as key, value pairs; a trailing key without a value is ignored.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (ascii_iequals(fields[i], "InstanceName")) name = fields[i + 1];
      if (ascii_iequals(fields[i], "tcp")) tcp = fields[i + 1];
    }
    if (name && ascii_iequals(*name, instance) && tcp) {
      unsigned port = 0;
      const auto [ptr, ec] = std::from_chars(tcp->data(), tcp->data() + tcp->size(), port);
      if (ec == std::errc{} && ptr == tcp->data() + tcp->size() && port > 0 && port <= 65535) {
        return static_cast<std::uint16_t>(port);
      }
      // The first record naming the instance with a tcp field decides: a port of 0, above 65535 or
      // with trailing characters gives none, and later records are not examined.
      return std::nullopt;
    }
    // Skips the ";;" that ended the record; a last record without one ends the loop, since its end
    // was data.size().
    start = end + 2;
  }
  return std::nullopt;
}

Result<BrowserAnswer> lookup_instance_port(const sockaddr* address, socklen_t address_length, std::string_view instance,
                                           std::chrono::milliseconds timeout) {
  fs_util::Fd socket_fd(::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return fail(Error::from_errno(errno));
  // Connected, so that only the asked address is heard and an unreachable
  // port is reported at once.
  if (::connect(socket_fd.get(), address, address_length) != 0) return BrowserAnswer{};
  const std::string request = browser_request(instance);
  if (::send(socket_fd.get(), request.data(), request.size(), 0) < 0) return BrowserAnswer{};

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 65536> buffer{};
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so retries after EINTR or stray datagrams never
    // extend the deadline.
    if (left.count() <= 0) return BrowserAnswer{};
    pollfd waiting{socket_fd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out (0) and any poll failure other than EINTR both end as NoAnswer.
    if (ready <= 0) return BrowserAnswer{};
    const ssize_t got = ::recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return BrowserAnswer{};  // e.g. ECONNREFUSED: nothing listens there
    }
    const std::string_view datagram(buffer.data(), static_cast<std::size_t>(got));
    if (datagram.empty() || datagram[0] != '\x05') continue;  // not an answer
    if (const auto port = parse_browser_reply(datagram, instance)) {
      return BrowserAnswer{BrowserOutcome::Port, *port};
    }
    return BrowserAnswer{BrowserOutcome::NoTcpPort, 0};
  }
}

}  // namespace drive_core::sqlserver
