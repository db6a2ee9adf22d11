/*
 * Builds the FreeTDS ODBC connection string from parsed settings and a target, after two checks
 * that refuse settings the driver cannot carry or this client cannot honour. check_supported and
 * check_carried return a failed Result and never alter a value. driver_connection_string then
 * writes each field as KEY={value}; through brace. find_driver_library supplies the path that
 * becomes DRIVER.
 */
#include "sqlserver/driver_settings.hpp"

#include <system_error>

#include <fmt/format.h>

namespace drive_core::sqlserver {

// No escaping is done. For example, brace("a}}b") gives "{a}}b}", which the driver reads back as
// "a}}b".
std::string brace(std::string_view value) {
  std::string out = "{";
  out += value;
  out += '}';
  return out;
}

Result<void> check_carried(const ConnectionSettings& settings) {
  // Pointers avoid copying the strings. The keys are the names used in the error, so a refusal
  // names the field and never echoes its value, which may be a password.
  const std::pair<std::string_view, const std::optional<std::string>*> values[] = {
      {"Database", &settings.database},
      {"User ID", &settings.user},
      {"Password", &settings.password},
      {"Application Name", &settings.application_name},
      {"Workstation ID", &settings.workstation_id},
  };
  for (const auto& [key, value] : values) {
    // Example: a Password of "ab};c" matches at index 2 and fails, while "ab}c" passes because its
    // "}" is not directly followed by ";".
    if (*value && (*value)->find("};") != std::string::npos) {
      return fail(Error(fmt::format("the {} value holds \"}};\", which the ODBC driver cannot take; "
                                    "choose a value without it",
                                    key))
                      .context("connection string"));
    }
  }
  return {};
}

Result<void> check_supported(const ConnectionSettings& settings) {
  // The checks run in this order, so the first failing one is the one reported, and sign-in
  // problems come before TLS ones.
  if (settings.sign_in == SignIn::WindowsIntegrated) {
    return fail(
        "integrated Windows sign-in (as the current Windows user) is not available on Linux; "
        "put a SQL Server login into the connection string as User ID and Password");
  }
  if (settings.sign_in == SignIn::WindowsWithCredentials &&
      (!settings.user || settings.user->find('\\') == std::string::npos)) {
    return fail("Windows sign-in on Linux needs the user name in the form DOMAIN\\user");
  }
  if (settings.encryption == Encryption::Strict) {
    return fail("Error forming TLS connection: strict encryption (TDS 8.0) is not supported by this client");
  }
  // Only Required and LoginOnly reach this check, since Strict has already failed above and Off
  // makes no certificate decision.
  if (settings.encryption != Encryption::Off && !settings.trust_server_certificate) {
    return fail(
        "Error forming TLS connection: this client cannot check the server certificate; "
        "add TrustServerCertificate=true to accept it unchecked");
  }
  return {};
}

// Keys follow in a fixed order with every value braced. Unset optional settings add no key at all
// rather than an empty "{}".
std::string driver_connection_string(const ConnectionSettings& settings, const DriverTarget& target) {
  std::string out;
  auto add = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += brace(value);
    out += ';';
  };
  add("DRIVER", target.driver_library.string());
  add("SERVER", target.address);
  // Example: port 1433 gives "PORT={1433};".
  add("PORT", std::to_string(target.port));
  add("TDS_Version", "7.4");
  add("ClientCharset", "UTF-8");
  switch (settings.encryption) {
    case Encryption::Required:
    // Strict maps to require here, but check_supported refuses it before this point.
    case Encryption::Strict: add("Encryption", "require"); break;
    case Encryption::LoginOnly: add("Encryption", "request"); break;
    case Encryption::Off: add("Encryption", "off"); break;
  }
  if (settings.database) add("DATABASE", *settings.database);
  // UID and PWD are left out for integrated sign-in.
  if (settings.sign_in != SignIn::WindowsIntegrated) {
    if (settings.user) add("UID", *settings.user);
    if (settings.password) add("PWD", *settings.password);
  }
  if (settings.application_name) add("APP", *settings.application_name);
  if (settings.workstation_id) add("WSID", *settings.workstation_id);
  if (settings.read_only_intent) add("ApplicationIntent", "ReadOnly");
  return out;
}

std::optional<std::filesystem::path> find_driver_library() {
  // Candidates are probed in order, so a build-time DRIVE_TDSODBC_LIBRARY path, when defined, wins
  // over the distribution paths after it.
  static const char* const kCandidates[] = {
#ifdef DRIVE_TDSODBC_LIBRARY
      DRIVE_TDSODBC_LIBRARY,
#endif
      "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
      "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so",
      "/usr/lib/odbc/libtdsodbc.so",
      "/usr/lib64/libtdsodbc.so",
      "/usr/local/lib/libtdsodbc.so",
  };
  for (const char* candidate : kCandidates) {
    // The error_code overload keeps a permission or I/O failure from throwing. Such a candidate
    // counts as absent and the search moves on.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored)) return std::filesystem::path(candidate);
  }
  // No candidate is a regular file. A symlink to one would have passed, since is_regular_file
  // follows links.
  return std::nullopt;
}

}  // namespace drive_core::sqlserver
