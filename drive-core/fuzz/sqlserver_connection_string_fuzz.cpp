// Reads arbitrary SQL Server connection strings and checks what the reader
// and the ODBC driver string promise: no value holds a control character, a
// string written back from the settings reads as the same settings, and
// every value the driver string carries is read back by the driver's rules
// exactly, under its own key, with no key added.
//
// Input: the whole input is the connection string.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "connection_string_text.hpp"
#include "fuzz_check.hpp"
#include "sqlserver/connection_string.hpp"
#include "sqlserver/driver_settings.hpp"

namespace {

using namespace drive_core::sqlserver;
using drive_core::testing::typed_value;

// Rebuilds a connection string from parsed settings: the server becomes "tcp:" plus host, then
// "\instance" and ",port" when present (host db, instance A, port 1500 give "tcp:db\A,1500"), and
// each optional value is written only when set, through typed_value.
std::string written_back(const ConnectionSettings& s) {
  std::string server = "tcp:" + s.host;
  if (s.instance) server += "\\" + *s.instance;
  if (s.port) server += "," + std::to_string(*s.port);
  std::string out = "Server=" + typed_value(server) + ";";
  auto add = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out += std::string(key) + "=" + typed_value(*value) + ";";
  };
  add("Database", s.database);
  add("User ID", s.user);
  add("Password", s.password);
  add("TrustServerCertificateCA", s.trust_ca_file);
  add("HostNameInCertificate", s.host_name_in_certificate);
  add("Application Name", s.application_name);
  add("Workstation ID", s.workstation_id);
  if (s.sign_in != SignIn::SqlServer) out += "Integrated Security=true;";
  if (s.trust_server_certificate) out += "TrustServerCertificate=yes;";
  // Each encryption setting gets its own keyword, so reading back can restore exactly the same
  // value.
  switch (s.encryption) {
    case Encryption::Required: out += "Encrypt=true;"; break;
    case Encryption::LoginOnly: out += "Encrypt=no;"; break;
    case Encryption::Off: out += "Encrypt=DANGER_PLAINTEXT;"; break;
    case Encryption::Strict: out += "Encrypt=strict;"; break;
  }
  if (s.multi_subnet_failover) out += "MultiSubnetFailover=true;";
  if (s.read_only_intent) out += "ApplicationIntent=ReadOnly";
  return out;
}

// The FreeTDS ODBC driver's reading of a connection string on this
// platform: the key up to "=", a braced value up to the first "}" followed
// by ";" (or the string's end) taken as it stands, a plain one up to ";".
std::multimap<std::string, std::string> driver_reading(std::string_view text) {
  // The multimap keeps repeated keys, so a key the driver would see twice shows up as two entries
  // and fails the comparison with the expected set.
  std::multimap<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ';') ++at;
    const std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) break;
    const std::string key(text.substr(at, equals - at));
    std::size_t start = equals + 1;
    std::size_t end = std::string_view::npos;
    if (start < text.size() && text[start] == '{') {
      ++start;
      // Stops at the first "}" followed by ";": for "A={x}y};B=1" the "}" after x is followed by
      // y, so the value is "x}y" and reading resumes at "B".
      for (std::size_t close = text.find('}', start); close != std::string_view::npos;
           close = text.find('}', close + 1)) {
        if (close + 1 != text.size() && text[close + 1] == ';') {
          end = close;
          break;
        }
      }
      // A braced value with no closing "};" runs to the end of the text.
      if (end == std::string_view::npos) end = text.size();
      out.emplace(key, std::string(text.substr(start, end - start)));
      // Skips both the "}" and its ";"; when the value ran to the end, end+1 passes the size and
      // the loop stops.
      at = end < text.size() && text[end] == '}' ? end + 2 : end + 1;
    } else {
      // std::min turns a missing ";" (npos) into the text's end.
      end = std::min(text.find(';', start), text.size());
      out.emplace(key, std::string(text.substr(start, end - start)));
      at = end + 1;
    }
  }
  return out;
}

// Builds the key set the driver should see and compares it with driver_reading of the generated
// string, so a value that breaks its braces or adds a key shows as a difference.
void check_driver_string(const ConnectionSettings& settings) {
  // Settings that check_carried refuses are not turned into a driver string here.
  if (!check_carried(settings)) return;
  const DriverTarget target{"/usr/lib/odbc/libtdsodbc.so", "127.0.0.1", 1433};
  const std::multimap<std::string, std::string> read = driver_reading(driver_connection_string(settings, target));
  std::multimap<std::string, std::string> expected = {{"DRIVER", "/usr/lib/odbc/libtdsodbc.so"},
                                                      {"SERVER", "127.0.0.1"},
                                                      {"PORT", "1433"},
                                                      {"TDS_Version", "7.4"},
                                                      {"ClientCharset", "UTF-8"}};
  switch (settings.encryption) {
    case Encryption::Required:
    // Required and Strict are both carried as "require".
    case Encryption::Strict: expected.emplace("Encryption", "require"); break;
    case Encryption::LoginOnly: expected.emplace("Encryption", "request"); break;
    case Encryption::Off: expected.emplace("Encryption", "off"); break;
  }
  if (settings.database) expected.emplace("DATABASE", *settings.database);
  // Windows-integrated sign-in carries no UID or PWD, even when the settings hold them.
  if (settings.sign_in != SignIn::WindowsIntegrated) {
    if (settings.user) expected.emplace("UID", *settings.user);
    if (settings.password) expected.emplace("PWD", *settings.password);
  }
  if (settings.application_name) expected.emplace("APP", *settings.application_name);
  if (settings.workstation_id) expected.emplace("WSID", *settings.workstation_id);
  if (settings.read_only_intent) expected.emplace("ApplicationIntent", "ReadOnly");
  check(read == expected, "the driver reads every value exactly and no other key");
}

// Counts C0 controls and DEL; an absent value has none.
bool has_control(const std::optional<std::string>& value) {
  if (!value) return false;
  for (char c : *value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)uses_integrated_auth(text);
  auto parsed = parse_connection_string(text);
  if (!parsed) {
    // A refused string must carry exactly the context message "connection string".
    check(parsed.error().message() == "connection string", "errors begin with the context");
    return 0;
  }
  const ConnectionSettings& s = *parsed;
  check(!s.host.empty(), "a host");
  for (const auto* value : {&s.database, &s.user, &s.password, &s.instance, &s.trust_ca_file,
                            &s.host_name_in_certificate, &s.application_name, &s.workstation_id}) {
    check(!has_control(*value), "no control character in a value");
  }
  check(!has_control(s.host), "no control character in the host");
  // The settings may trust the server's certificate or name a CA file, never both.
  check(!(s.trust_server_certificate && s.trust_ca_file), "the two certificate keys exclude each other");

  // The round trip must reproduce equal settings, so written_back must express every field that
  // takes part in the settings' equality.
  auto again = parse_connection_string(written_back(s));
  check(again.has_value(), "the written-back string reads");
  check(*again == s, "the written-back string reads as the same settings");

  check_driver_string(s);
  return 0;
}
