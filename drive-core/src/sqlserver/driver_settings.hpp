#pragma once
// The FreeTDS ODBC driver's connection string, built field by field from
// parsed connection settings (never by pasting the user's string). Pure;
// thread-safe.
//
// How this driver reads a braced value: from "{" to the first "}" that is
// followed by ";" (or ends the string), taken as it stands: "}}" is not
// read as one "}". So "{" + value + "};" carries any value exactly unless
// it holds "};", which would end it early and let the rest be read as
// further keys. Such a value is refused (check_carried), never altered.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "sqlserver/connection_string.hpp"

namespace drive_core::sqlserver {

// "{" + value + "}", as the driver reads it back (see above).
std::string brace(std::string_view value);

// Fails (kind Other, under "connection string") when a value that goes into
// the driver's string holds "};", naming the key, never the value.
Result<void> check_carried(const ConnectionSettings& settings);

// Where the driver connects: the address that accepted the TCP connection
// and the instance's TCP port.
struct DriverTarget {
  std::filesystem::path driver_library{};
  std::string address{};
  std::uint16_t port = 1433;
};

// The sign-in and TLS choices this client can make on this platform. A
// settings record that needs what it cannot do fails (kind Other, under no
// context; the caller adds "sign in to the database"):
//  - integrated Windows sign-in as the current user;
//  - Windows sign-in with a user name that is not "DOMAIN\user";
//  - TLS with a certificate to be checked (the driver takes no CA per
//    connection), unless TrustServerCertificate=true;
//  - strict (TDS 8.0) encryption.
Result<void> check_supported(const ConnectionSettings& settings);

// DRIVER, SERVER, PORT, TDS_Version=7.4, ClientCharset=UTF-8, Encryption,
// DATABASE, UID, PWD, APP, WSID and ApplicationIntent as the settings say.
// Call check_supported first.
std::string driver_connection_string(const ConnectionSettings& settings, const DriverTarget& target);

// The FreeTDS ODBC driver library of this machine, or none when it is not
// installed.
std::optional<std::filesystem::path> find_driver_library();

}  // namespace drive_core::sqlserver
