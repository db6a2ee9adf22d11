#pragma once
// The ADO-style SQL Server connection string that users type into the
// connector panels, read into connection settings, and the decision of
// integrated Windows sign-in.
//
// Format: key=value pairs separated by ";", keys in any letter case,
// surrounding blanks ignored; a value may be wrapped in '...', "..." or
// {...} to hold ";", "=" or "{" (the closing mark is doubled inside it).
// The whole string must be ASCII, without control characters other than
// blanks around keys and values (none inside a value). Unknown keys,
// "Trusted_Connection" among them, are ignored here. Pure; thread-safe.
//
// Errors (kind Other) never quote the string or a value, which may hold a
// password: "connection string" over "Conversion error: {reason}", and for
// a string whose pairs cannot be told apart (an unclosed quote, a pair
// without "=", text after a quoted value...) a third link with the quoting
// hint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::sqlserver {

enum class SignIn {
  SqlServer,               // user name and password of a SQL Server login
  WindowsIntegrated,       // the current Windows user
  WindowsWithCredentials,  // Windows sign-in with the given user name and password
};

enum class Encryption {
  Required,   // "encrypt" true or absent: the whole connection
  LoginOnly,  // false: only the login exchange
  Off,        // "DANGER_PLAINTEXT": nothing
  Strict,     // "strict": TLS before any TDS message
};

struct ConnectionSettings {
  std::string host = "localhost";
  std::optional<std::uint16_t> port{};    // from the server value
  std::optional<std::string> instance{};  // from the server value
  std::optional<std::string> database{};
  SignIn sign_in = SignIn::SqlServer;
  std::optional<std::string> user{};
  std::optional<std::string> password{};
  Encryption encryption = Encryption::Required;
  bool trust_server_certificate = false;
  std::optional<std::string> trust_ca_file{};
  std::optional<std::string> host_name_in_certificate{};
  std::optional<std::string> application_name{};
  std::optional<std::string> workstation_id{};
  bool multi_subnet_failover = false;
  bool read_only_intent = false;

  // The given port; else 1434 (the SQL Server Browser) with an instance
  // name; else 1433.
  std::uint16_t effective_port() const;

  bool operator==(const ConnectionSettings&) const = default;
};

// Reads the string. The server value is "[tcp:]host[\instance][,port]";
// "(local)", "." and an empty host mean localhost; an IPv6 host may stand
// bare or in brackets ("[::1]"). More than one "," fails with "Server value
// faulty."; so do a port that is not a number from 1 to 65535 and any other
// ":" or bracket in the host, each followed by a sentence saying what is
// wrong (a protocol other than TCP, a port after ":", an IPv6 zone index, a
// host that is no IPv6 address). Booleans are
// true/yes/false/no in any case ("Not a valid boolean" otherwise). A
// control character inside a value is refused naming the key.
// TrustServerCertificate=true beside TrustServerCertificateCA fails with
// "'TrustServerCertificate' and 'TrustServerCertificateCA' are mutually
// exclusive; specify only one".
Result<ConnectionSettings> parse_connection_string(std::string_view text);

// True when the string, ASCII-lower-cased and without spaces, contains
// "trusted_connection=true", "trusted_connection=yes",
// "integratedsecurity=true" or "integratedsecurity=sspi" anywhere (a plain
// substring search; tabs are not removed).
bool uses_integrated_auth(std::string_view text);

}  // namespace drive_core::sqlserver
