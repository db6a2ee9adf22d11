// connect_sql_server: the connection string read and checked, the server
// reached (name lookup, Browser, TCP), then the driver's handshake.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "fs_util.hpp"
#include "sqlserver/browser.hpp"
#include "sqlserver/client.hpp"
#include "sqlserver/client_impl.hpp"
#include "sqlserver/connection_string.hpp"
#include "sqlserver/driver_settings.hpp"
#include "sqlserver/odbc_errors.hpp"

namespace drive_core::sqlserver {
namespace {

// Lets unique_ptr free a getaddrinfo list with freeaddrinfo, so every return from reach releases
// it.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string numeric_host(const sockaddr* address, socklen_t length) {
  std::array<char, NI_MAXHOST> host{};
  if (getnameinfo(address, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host.data();
}

// Writes the port in network byte order into an IPv4 or IPv6 address; any other family is left
// untouched.
void set_port(sockaddr_storage& address, std::uint16_t port) {
  if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address).sin_port = htons(port);
  if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(port);
}

// What reach found: the numeric address text and the port that accepted the probe.
struct Reached {
  std::string address;
  std::uint16_t port = 0;
};

// Step "reach": resolves the host, asks the Browser of each address for a
// named instance's port and connects; the first address that accepts wins.
// The probe connection is closed again; the driver then connects to the
// same address and port. Errors come without the "reach" context.
Result<Reached> reach(const ConnectionSettings& settings, const Timeouts& timeouts) {
  // With an instance this is where the Browser is asked, even when the string gave a port.
  const std::uint16_t first_port = settings.effective_port();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG skips families with no configured local address, for example IPv6 answers on an
  // IPv4-only host.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* raw = nullptr;
  const int looked_up = getaddrinfo(settings.host.c_str(), nullptr, &hints, &raw);
  // unique_ptr calls the deleter only for a non-null list, so a failed lookup that left raw null
  // frees nothing.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (looked_up != 0) {
    // gai_strerror gives the resolver's reason. The kind is not Io, so connect_sql_server adds the
    // "reach" context.
    return fail(Error(ErrorKind::Http, fmt::format("{}{}", kIoPrefix, gai_strerror(looked_up))));
  }

  // A Browser silence is kept, not returned, so the next address can still be tried; it is
  // reported only if no address connects.
  std::optional<Error> browser_failure;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    std::uint16_t port = first_port;
    if (settings.instance) {
      set_port(address, first_port);
      // A failure of the lookup itself ends reach at once, and no later address is tried.
      DRIVE_TRY_DECLARE(BrowserAnswer answer,
                        lookup_instance_port(reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen,
                                             *settings.instance, timeouts.browser));
      if (answer.outcome == BrowserOutcome::NoAnswer) {
        browser_failure =
            Error(ErrorKind::Timeout, fmt::format("Conversion error: SQL browser timeout during resolving instance {}. "
                                                  "Please check if browser is running in port {} and does the "
                                                  "instance exist.",
                                                  *settings.instance, first_port));
        continue;
      }
      // The Browser answered but named no TCP port for the instance, so this fails at once without
      // trying the remaining addresses.
      if (answer.outcome == BrowserOutcome::NoTcpPort) {
        return fail(Error(ErrorKind::Http, fmt::format("Protocol error: Could not resolve SQL browser instance {}",
                                                       *settings.instance)));
      }
      port = answer.port;
    }
    // Without an instance this is first_port; with one it is the Browser's answer. For example,
    // the question goes to 1434 and the connect to 50123.
    set_port(address, port);
    // A socket or connect failure only moves on to the next address. Its errno is not kept, so
    // these failures end in "Could not resolve server host" unless the Browser was silent.
    fs_util::Fd probe(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) continue;
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen) != 0) continue;
    const int on = 1;
    // The one system error that ends reach at once. connect_sql_server treats an Io error as this
    // case and returns it without the server context.
    if (::setsockopt(probe.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      return fail(Error::from_errno(errno));
    }
    // The address goes back as numeric text, so the driver needs no second name lookup. The text
    // is empty if getnameinfo fails.
    return Reached{numeric_host(reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen), port};
  }
  // A Browser silence on any address takes precedence over the generic message, even if other
  // addresses failed to connect for other reasons.
  if (browser_failure) return fail(std::move(*browser_failure));
  return fail(Error(ErrorKind::Http, fmt::format("{}Could not resolve server host", kIoPrefix)));
}

}  // namespace

// The string is read and checked before any network use. The server is reached before sign-in
// support and the driver are checked, and the driver string that holds the password is built last.
Result<std::unique_ptr<Connection>> connect_sql_server(std::string_view connection_string, const Timeouts& timeouts) {
  DRIVE_TRY_DECLARE(ConnectionSettings settings, parse_connection_string(connection_string));
  // read_pairs ignores Trusted_Connection, so this raw-text check is what turns it into integrated
  // sign-in. It also catches the IntegratedSecurity forms that were already parsed.
  if (uses_integrated_auth(connection_string)) settings.sign_in = SignIn::WindowsIntegrated;
  // Runs before reach, so its refusals come before any network use.
  DRIVE_TRY(check_carried(settings));

  // Built from the string's host and port, not from the Browser's answer: "Server=db\sales" gives
  // "reach SQL Server at db:1434".
  const std::string reach_context = fmt::format("reach SQL Server at {}:{}", settings.host, settings.effective_port());
  Result<Reached> reached = reach(settings, timeouts);
  if (!reached) {
    // A failed no-delay is the system's error alone; everything else names the server.
    if (reached.error().kind() == ErrorKind::Io) return fail(std::move(reached.error()));
    return fail(std::move(reached.error()).context(reach_context));
  }

  // Runs after reach, so its refusals come under "sign in to the database" only once the server
  // has been found.
  if (auto supported = check_supported(settings); !supported) {
    return fail(std::move(supported.error()).context("sign in to the database"));
  }
  const std::optional<std::filesystem::path> driver = find_driver_library();
  if (!driver) {
    return fail(Error("the FreeTDS ODBC driver (libtdsodbc.so) is not installed").context("sign in to the database"));
  }
  const SQLHENV env = odbc::environment();
  if (env == SQL_NULL_HENV) {
    return fail(Error("the ODBC driver manager could not be set up").context("sign in to the database"));
  }

  auto impl = std::make_unique<Connection::Impl>();
  impl->timeouts = timeouts;
  impl->host = settings.host;
  SQLHANDLE raw = SQL_NULL_HANDLE;
  if (!odbc::ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &raw))) {
    return fail(Error("the ODBC driver manager could not make a connection").context("sign in to the database"));
  }
  impl->dbc = odbc::Handle(SQL_HANDLE_DBC, raw);
  // Milliseconds are rounded up to whole seconds, with at least 1. So 15000 gives 15, 1500 gives
  // 2, and 0 gives 1, since (0 + 999) / 1000 is 0.
  const SQLULEN login_seconds = static_cast<SQLULEN>(std::max<long long>(1, (timeouts.handshake.count() + 999) / 1000));
  SQLSetConnectAttr(raw, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(login_seconds), 0);

  // The driver is pointed at the address and port that reach found, not at the host name, so the
  // driver does neither the name lookup nor the Browser query again.
  std::string driver_string =
      driver_connection_string(settings, DriverTarget{*driver, reached->address, reached->port});
  const SQLRETURN rc =
      SQLDriverConnect(raw, nullptr, reinterpret_cast<SQLCHAR*>(driver_string.data()),
                       static_cast<SQLSMALLINT>(driver_string.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // The string holds the password: wipe it before anything else can fail.
  std::fill(driver_string.begin(), driver_string.end(), '\0');
  // Diagnostics are read from the connection handle. The handshake limit and the host let
  // sign_in_error word a time-out and name the server.
  if (!odbc::ok(rc)) return fail(sign_in_error(odbc::diagnostics(impl->dbc), timeouts.handshake, settings.host));
  impl->dbc.mark_connected();
  return std::make_unique<Connection>(std::move(impl));
}

}  // namespace drive_core::sqlserver
