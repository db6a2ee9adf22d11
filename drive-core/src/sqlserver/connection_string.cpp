/*
 * Reads a connection string in two passes. read_pairs checks the raw text, splits it into
 * key=value pairs and keeps the known keys under one canonical name each. parse_connection_string
 * then turns each canonical key into a field of ConnectionSettings, passing the server value to
 * parse_server. Every refusal is built by conversion_error or unreadable, so it may name a
 * position or a key but never a value. uses_integrated_auth stands apart: it looks at the raw
 * text, not at the pairs, and is what catches Trusted_Connection, which canonical_key does not
 * know.
 */
#include "sqlserver/connection_string.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <utility>

#include "text.hpp"

namespace drive_core::sqlserver {
namespace {

// The innermost link of an unreadable string's error, below its reason.
constexpr std::string_view kQuotingHint =
    "values that hold \";\", \"=\" or \"{\" must be wrapped in quotes or braces, "
    "and values are not URL-decoded";

// "connection string" over "Conversion error: {reason}".
Error conversion_error(std::string_view reason) {
  return Error(fmt::format("Conversion error: {}", reason)).context("connection string");
}

// The same for a string that cannot be read, with the quoting hint below.
Error unreadable(std::string_view reason) {
  // Each context wraps the error from outside, so the chain reads "connection string", then
  // "Conversion error: ...", then this hint.
  return Error(std::string(kQuotingHint))
      .context(fmt::format("Conversion error: {}", reason))
      .context("connection string");
}

// The keys of the client; aliases name one setting.
std::string_view canonical_key(std::string_view key) {
  // Looked up with a key that read_pairs has already trimmed and lower-cased. "trusted_connection"
  // is absent, so such a pair is dropped.
  static const std::map<std::string_view, std::string_view> kAliases = {
      {"server", "server"},
      {"data source", "server"},
      {"database", "database"},
      {"initial catalog", "database"},
      {"databasename", "database"},
      {"uid", "user"},
      {"username", "user"},
      {"user", "user"},
      {"user id", "user"},
      {"password", "password"},
      {"pwd", "password"},
      {"integratedsecurity", "integratedsecurity"},
      {"integrated security", "integratedsecurity"},
      {"trustservercertificate", "trustservercertificate"},
      {"trustservercertificateca", "trustservercertificateca"},
      {"encrypt", "encrypt"},
      {"hostnameincertificate", "hostnameincertificate"},
      {"hostname in certificate", "hostnameincertificate"},
      {"application name", "applicationname"},
      {"applicationname", "applicationname"},
      {"workstationid", "workstationid"},
      {"workstation id", "workstationid"},
      {"multisubnetfailover", "multisubnetfailover"},
      {"applicationintent", "applicationintent"},
  };
  const auto found = kAliases.find(key);
  // An empty answer means an unknown key, which read_pairs drops without error.
  return found == kAliases.end() ? std::string_view{} : found->second;
}

// Splits the string into its pairs and keeps those of known keys under
// their canonical name, the last one given winning. Positions in errors
// count characters from 1.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

Result<std::map<std::string, std::string>> read_pairs(std::string_view text) {
  // This first pass checks the whole raw text before splitting, so positions count from the
  // string's start. A blank inside a value passes here and is caught later, naming its key
  // instead.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return fail(unreadable("the connection string must be ASCII"));
    // Blanks may surround keys and values; other control characters (NUL
    // above all, which would cut the value short in the driver) nowhere.
    // The string reads fine around it: the quoting hint would mislead.
    if (is_control(text[i]) && !is_ascii_space(text[i])) {
      return fail(conversion_error(fmt::format("control character at position {}", i + 1)));
    }
  }
  std::map<std::string, std::string> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    // Key: up to "=" (a ";" first means a pair without "=").
    const std::size_t key_start = at;
    // A ";" before any "=", or no "=" at all, ends a piece with no key. Only a blank piece passes,
    // so "a=1;;b=2" and a trailing ";" are fine but "abc;" fails.
    std::size_t stop = text.find_first_of("=;", at);
    if (stop == std::string_view::npos || text[stop] == ';') {
      const std::string_view piece = text.substr(at, stop == std::string_view::npos ? text.npos : stop - at);
      if (!trim_ascii_space(piece).empty()) {
        return fail(unreadable(fmt::format("the pair at position {} has no \"=\"", key_start + 1)));
      }
      at = stop == std::string_view::npos ? text.size() : stop + 1;
      continue;
    }
    // Trimmed and lower-cased, so " User ID " matches "user id". key_as_written keeps the user's
    // case for the error about a control character.
    const std::string_view key_as_written = trim_ascii_space(text.substr(at, stop - at));
    const std::string key = to_ascii_lower(key_as_written);
    // For example, "=x" at the start fails with position 1; the position is where the piece began,
    // before any blanks.
    if (key.empty()) return fail(unreadable(fmt::format("empty key at position {}", key_start + 1)));
    at = stop + 1;

    // Value: blanks, then a quoted or braced value, or plain text up to ";".
    while (at < text.size() && is_ascii_space(text[at])) ++at;
    std::string value;
    // A value that starts with ', " or { is read up to its closing mark. Inside, a doubled closing
    // mark stands for one, so {a}}b} gives a}b and 'it''s' gives it's; other marks inside are
    // plain text.
    if (at < text.size() && (text[at] == '\'' || text[at] == '"' || text[at] == '{')) {
      const char close = text[at] == '{' ? '}' : text[at];
      const std::size_t open_at = at;
      ++at;
      bool closed = false;
      while (at < text.size()) {
        if (text[at] == close) {
          if (at + 1 < text.size() && text[at + 1] == close) {
            value += close;
            at += 2;
            continue;
          }
          ++at;
          closed = true;
          break;
        }
        value += text[at++];
      }
      // The text ended with no closing mark, as in "Password={abc", so this fails naming the
      // opening position.
      if (!closed) {
        return fail(unreadable(
            fmt::format("the {} opened at position {} is not closed", close == '}' ? "brace" : "quote", open_at + 1)));
      }
      while (at < text.size() && is_ascii_space(text[at])) ++at;
      // Only blanks may follow the closing mark before ";" or the end: "'ab'c" fails at the c.
      if (at < text.size() && text[at] != ';') {
        return fail(unreadable(fmt::format("text after the quoted value at position {}", at + 1)));
      }
    } else {
      // Without a ";", find gives npos, which min turns into the end of the text.
      const std::size_t end = std::min(text.find(';', at), text.size());
      // Plain values lose their outer blanks here; quoted values keep every blank inside the
      // marks.
      value = std::string(trim_ascii_space(text.substr(at, end - at)));
      at = end;
    }
    if (at < text.size()) ++at;  // the ";"
    // Blanks around a value are dropped, those inside it the driver cannot
    // carry; quoting does not help, so there is no quoting hint.
    if (std::any_of(value.begin(), value.end(), is_control)) {
      return fail(conversion_error(fmt::format(
          "the {} value holds a tab, a line break or another control character, which the ODBC driver cannot "
          "carry",
          key_as_written)));
    }
    // Assignment makes the last pair win, across aliases too: "UID=a;User Id=b" leaves user "b".
    // Unknown keys are dropped only after their value has been checked.
    if (const std::string_view known = canonical_key(key); !known.empty()) {
      pairs[std::string(known)] = std::move(value);
    }
  }
  return pairs;
}

Result<bool> parse_bool(std::string_view value) {
  // Blanks and case do not matter, but only these four words pass: "1" and "on" fail.
  const std::string v = to_ascii_lower(trim_ascii_space(value));
  if (v == "true" || v == "yes") return true;
  if (v == "false" || v == "no") return false;
  return fail(conversion_error("Not a valid boolean"));
}

bool is_ipv6_literal(std::string_view host) {
  in6_addr ignored{};
  // inet_pton needs a NUL-terminated string, hence the copy.
  return inet_pton(AF_INET6, std::string(host).c_str(), &ignored) == 1;
}

// "Server value faulty." and what is wrong with the value.
Error faulty_server(std::string_view reason) {
  return conversion_error(fmt::format("Server value faulty. {}", reason));
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a host that holds ":", "[" or "]" and is no IPv6 address is refused.
std::string_view faulty_host_reason(std::string_view host) {
  // The checks run in this order and the first that fits wins. Without a colon the protocol is
  // empty, and such a host holds a bracket, so it stops at the bracket check before the port
  // check.
  const std::size_t colon = host.find(':');
  const std::string protocol = colon == std::string_view::npos ? std::string{} : to_ascii_lower(host.substr(0, colon));
  if (protocol == "np" || protocol == "lpc" || protocol == "admin") {
    return "Only TCP connections are supported (tcp:)";
  }
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // For example, "[fe80::1%eth0]" becomes "fe80::1%eth0", whose part before "%" is an IPv6
  // address.
  if (const std::size_t zone = bare.find('%');
      zone != std::string_view::npos && is_ipv6_literal(bare.substr(0, zone))) {
    return "An IPv6 address with a zone index (\"%\") is not supported; use a host name or an address without one";
  }
  // Two or more colons that fit none of the checks above, for example "fe80::zz".
  if (std::count(bare.begin(), bare.end(), ':') >= 2) return "The host is not a valid IPv6 address";
  if (host.find_first_of("[]") != std::string_view::npos) return "Brackets may only hold an IPv6 address ([::1])";
  // Reached only with a colon: "db:1433" gets the "," hint and "db:x" the last text.
  if (is_digits(host.substr(colon + 1))) return "A port follows the host after \",\" (host,1433)";
  return "Only TCP connections are supported (tcp:), and a port follows the host after \",\" (host,1433)";
}

Result<void> parse_server(std::string_view value, ConnectionSettings& settings) {
  std::string_view rest = trim_ascii_space(value);
  // "tcp:" is dropped in any letter case. Another protocol prefix stays in the host and is refused
  // below.
  if (rest.size() >= 4 && to_ascii_lower(rest.substr(0, 4)) == "tcp:") rest.remove_prefix(4);

  std::optional<std::string_view> port_text;
  if (const std::size_t comma = rest.find(','); comma != std::string_view::npos) {
    // The text of its own that this refusal has always had.
    if (rest.find(',', comma + 1) != std::string_view::npos) return fail(conversion_error("Server value faulty."));
    port_text = trim_ascii_space(rest.substr(comma + 1));
    // The port is split off first, so "db\sales,1433" gives instance "sales" and port 1433.
    rest = rest.substr(0, comma);
  }
  std::string_view host = rest;
  if (const std::size_t slash = rest.find('\\'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    const std::string_view instance = trim_ascii_space(rest.substr(slash + 1));
    // An empty instance, as in "db\", leaves no instance, so the default port stays 1433.
    if (!instance.empty()) settings.instance = std::string(instance);
  }
  host = trim_ascii_space(host);
  // An IPv6 address, bare or in the brackets of URLs ("[::1]").
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      is_ipv6_literal(host.substr(1, host.size() - 2))) {
    // Brackets are dropped only around a valid IPv6 address; "[db]" keeps them and is refused
    // below.
    host = host.substr(1, host.size() - 2);
  }
  // A bare IPv6 address such as "::1" passes. Any other colon or bracket is explained by
  // faulty_host_reason.
  if (host.find_first_of(":[]") != std::string_view::npos && !is_ipv6_literal(host)) {
    return fail(faulty_server(faulty_host_reason(host)));
  }
  // Checked after trimming, so " . " also means localhost.
  if (host.empty() || host == "." || to_ascii_lower(host) == "(local)") {
    settings.host = "localhost";
  } else {
    settings.host = std::string(host);
  }
  if (port_text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), port);
    // from_chars fails on an empty text, a sign or a value too large for unsigned. The end check
    // catches trailing text such as "1433x". 0 and anything above 65535 fall outside the range, so
    // "db," and "db,0" both fail here.
    if (ec != std::errc{} || end != port_text->data() + port_text->size() || port == 0 || port > 65535) {
      return fail(faulty_server("The port after \",\" must be a number from 1 to 65535"));
    }
    settings.port = static_cast<std::uint16_t>(port);
  }
  return {};
}

// A pointer to the kept value, or null when the key was absent.
const std::string* find(const std::map<std::string, std::string>& pairs, const char* key) {
  const auto found = pairs.find(key);
  return found == pairs.end() ? nullptr : &found->second;
}

}  // namespace

std::uint16_t ConnectionSettings::effective_port() const {
  // A given port wins even with an instance. reach then asks the Browser at that port.
  if (port) return *port;
  return instance ? 1434 : 1433;
}

Result<ConnectionSettings> parse_connection_string(std::string_view text) {
  DRIVE_TRY_DECLARE(auto pairs, read_pairs(text));

  ConnectionSettings settings;
  // Each key is looked up by name, so the order of pairs in the string does not matter here;
  // read_pairs has already settled duplicates.
  if (const std::string* v = find(pairs, "server")) DRIVE_TRY(parse_server(*v, settings));
  if (const std::string* v = find(pairs, "database")) settings.database = *v;
  if (const std::string* v = find(pairs, "user")) settings.user = *v;
  if (const std::string* v = find(pairs, "password")) settings.password = *v;

  // "sspi" or a true boolean turns it on; false leaves sign_in at SqlServer. User and password are
  // set above, so either one makes it Windows sign-in with credentials.
  if (const std::string* v = find(pairs, "integratedsecurity")) {
    bool windows = to_ascii_lower(trim_ascii_space(*v)) == "sspi";
    if (!windows) DRIVE_TRY_ASSIGN(windows, parse_bool(*v));
    if (windows) {
      settings.sign_in =
          settings.user || settings.password ? SignIn::WindowsWithCredentials : SignIn::WindowsIntegrated;
    }
  }

  if (const std::string* v = find(pairs, "trustservercertificate")) {
    DRIVE_TRY_ASSIGN(settings.trust_server_certificate, parse_bool(*v));
  }
  // The trust flag is read first, so TrustServerCertificate=yes beside a CA file fails whatever
  // their order in the string. A false trust flag lets the file through.
  if (const std::string* v = find(pairs, "trustservercertificateca")) {
    if (settings.trust_server_certificate) {
      return fail(conversion_error(
          "'TrustServerCertificate' and 'TrustServerCertificateCA' are mutually exclusive; specify only one"));
    }
    settings.trust_ca_file = *v;
  }
  // Without the key, encryption stays Required. "false" gives LoginOnly, not Off.
  if (const std::string* v = find(pairs, "encrypt")) {
    const std::string mode = to_ascii_lower(trim_ascii_space(*v));
    if (mode == "danger_plaintext") {
      settings.encryption = Encryption::Off;
    } else if (mode == "strict") {
      settings.encryption = Encryption::Strict;
    } else {
      DRIVE_TRY_DECLARE(bool on, parse_bool(*v));
      settings.encryption = on ? Encryption::Required : Encryption::LoginOnly;
    }
  }
  if (const std::string* v = find(pairs, "hostnameincertificate")) {
    settings.host_name_in_certificate = *v;
  }
  if (const std::string* v = find(pairs, "applicationname")) settings.application_name = *v;
  if (const std::string* v = find(pairs, "workstationid")) settings.workstation_id = *v;
  if (const std::string* v = find(pairs, "multisubnetfailover")) {
    DRIVE_TRY_ASSIGN(settings.multi_subnet_failover, parse_bool(*v));
  }
  if (const std::string* v = find(pairs, "applicationintent")) {
    // Only "readonly", in any letter case, sets it; any other value leaves it false. Plain values
    // arrive trimmed by read_pairs, while quoted ones keep their blanks.
    settings.read_only_intent = to_ascii_lower(*v) == "readonly";
  }
  return settings;
}

bool uses_integrated_auth(std::string_view text) {
  // Only the space character is dropped, not tabs, and the search covers the whole text. So
  // "Integrated Security = SSPI" still matches.
  std::string squeezed;
  squeezed.reserve(text.size());
  for (char c : text) {
    if (c != ' ') squeezed += ascii_lower(c);
  }
  for (std::string_view marker :
       {"trusted_connection=true", "trusted_connection=yes", "integratedsecurity=true", "integratedsecurity=sspi"}) {
    if (squeezed.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace drive_core::sqlserver
