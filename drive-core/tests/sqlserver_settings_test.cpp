// The SQL Server client's pure pieces: the connection string, the
// integrated sign-in decision, the driver's settings, the Browser's
// datagrams and the error texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlserver/browser.hpp"
#include "sqlserver/connection_string.hpp"
#include "sqlserver/driver_settings.hpp"
#include "sqlserver/odbc_errors.hpp"

namespace drive_core::sqlserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Tail that the parser appends to each quoting and syntax error; the boolean, Server,
// control-character and conflict errors below carry no hint.
constexpr std::string_view kHint =
    "values that hold \";\", \"=\" or \"{\" must be wrapped in quotes or braces, and values are not URL-decoded";

// One accepted connection string and the fields it should change from a default
// ConnectionSettings.
struct ParseCase {
  std::string name;
  std::string text;
  // Edits a default-constructed ConnectionSettings, so a case lists only the fields that differ;
  // an empty lambda asserts that the text parses to exactly the defaults.
  std::function<void(ConnectionSettings&)> expect;  // applied to the defaults
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Builds the expected settings by applying the case's edits to the defaults, then compares the
// whole struct, so a stray change to any unlisted field also fails.
TEST_P(ParseTest, ReadsTheSettings) {
  const ParseCase& c = GetParam();
  auto parsed = parse_connection_string(c.text);
  // On failure the error chain is streamed, so a rejected case shows the parser's reason rather
  // than a bare false.
  ASSERT_TRUE(parsed) << parsed.error().chain();
  ConnectionSettings expected;
  c.expect(expected);
  EXPECT_EQ(*parsed, expected);
}

// Each case is named by its name field through the last lambda, so gtest names must stay unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{
            "slabsmith_default",
            "Server=localhost\\SLABSMITHSQL;Database=SlabSmith;Trusted_Connection=True;TrustServerCertificate=True",
            [](auto& s) {
              // The host stays at its default, which is what "." and "(local)" also produce, and
              // Trusted_Connection=True leaves sign_in as the defaults have it; only Integrated
              // Security changes sign_in.
              s.instance = "SLABSMITHSQL";
              s.database = "SlabSmith";
              s.trust_server_certificate = true;
            }},
        ParseCase{"slab_inventory_default",
                  "Server=localhost\\SLABVISION;Database=DBGestag;Integrated Security=SSPI;TrustServerCertificate=True",
                  [](auto& s) {
                    s.instance = "SLABVISION";
                    s.database = "DBGestag";
                    s.sign_in = SignIn::WindowsIntegrated;
                    s.trust_server_certificate = true;
                  }},
        ParseCase{"host_and_port", "server=tcp:db.shop.local,1500;UID=sa;PWD=pw",
                  [](auto& s) {
                    // The "tcp:" prefix is dropped and the port follows the comma; UID and PWD map
                    // to user and password.
                    s.host = "db.shop.local";
                    s.port = 1500;
                    s.user = "sa";
                    s.password = "pw";
                  }},
        ParseCase{"ipv6_in_brackets", "Server=[::1],1500",
                  [](auto& s) {
                    // Brackets let the port comma follow an IPv6 address; the host is stored
                    // without them.
                    s.host = "::1";
                    s.port = 1500;
                  }},
        ParseCase{"ipv6_bare", "Server=tcp:fe80::1\\SHOP",
                  [](auto& s) {
                    // Without brackets the whole text before the backslash is taken as an IPv6
                    // host, so its colons are not read as a port separator.
                    s.host = "fe80::1";
                    s.instance = "SHOP";
                  }},
        ParseCase{"dot_is_localhost", "Data Source=.", [](auto&) {}},
        ParseCase{"local_is_localhost", "Data Source=(local)", [](auto&) {}},
        ParseCase{"no_host_with_instance_and_port", "Server=\\SHOP,1600",
                  [](auto& s) {
                    // An empty host before the backslash keeps the default host and still takes
                    // the instance and port.
                    s.instance = "SHOP";
                    s.port = 1600;
                  }},
        ParseCase{"keys_in_any_case_and_aliases",
                  "DATA SOURCE=h;INITIAL CATALOG=db;User Id=u;pwd=p;Application Name=app;Workstation ID=ws;"
                  "ApplicationIntent=READONLY;MultiSubnetFailover=yes;HostNameInCertificate=h.example",
                  [](auto& s) {
                    // Keys match case-insensitively and several spellings map to one field;
                    // READONLY sets read_only_intent and "yes" counts as a true boolean.
                    s.host = "h";
                    s.database = "db";
                    s.user = "u";
                    s.password = "p";
                    s.application_name = "app";
                    s.workstation_id = "ws";
                    s.read_only_intent = true;
                    s.multi_subnet_failover = true;
                    s.host_name_in_certificate = "h.example";
                  }},
        ParseCase{"quoted_values_hold_separators", "Password='a;b=c''d';User=\"x\"\"y\";Database={we}}ird;db}  ;",
                  [](auto& s) {
                    // Quotes are doubled to escape them inside a quoted value ('' gives ', ""
                    // gives ") and "}}" gives "}" inside braces; the blanks after the closing
                    // brace and the trailing ";" are dropped.
                    s.password = "a;b=c'd";
                    // Double quotes work like single quotes, with the inner quote written twice.
                    s.user = "x\"y";
                    // "{we}}ird;db}" reads as we}ird;db: the doubled brace is one literal brace
                    // and the ";" inside the braces does not split the pair.
                    s.database = "we}ird;db";
                  }},
        ParseCase{"last_of_a_repeated_setting_wins", "Database=a;Initial Catalog=b;databasename=c",
                  [](auto& s) { s.database = "c"; }},
        ParseCase{"unknown_keys_ignored_and_blanks_trimmed", " Foo = bar ;; Server = h ; Trusted_Connection=maybe",
                  [](auto& s) { s.host = "h"; }},
        ParseCase{"integrated_yes_without_credentials", "Integrated Security=yes",
                  [](auto& s) { s.sign_in = SignIn::WindowsIntegrated; }},
        ParseCase{"integrated_true_with_credentials", "IntegratedSecurity=true;User=DOM\\u;Password=p",
                  [](auto& s) {
                    s.sign_in = SignIn::WindowsWithCredentials;
                    s.user = "DOM\\u";
                    s.password = "p";
                  }},
        ParseCase{"integrated_false_is_sql_sign_in", "Integrated Security= No ", [](auto&) {}},
        ParseCase{"encrypt_modes", "Encrypt=false", [](auto& s) { s.encryption = Encryption::LoginOnly; }},
        ParseCase{"encrypt_plaintext", "encrypt=DANGER_PLAINTEXT", [](auto& s) { s.encryption = Encryption::Off; }},
        ParseCase{"encrypt_strict", "Encrypt=strict", [](auto& s) { s.encryption = Encryption::Strict; }},
        ParseCase{"ca_file", "TrustServerCertificateCA=/etc/ca.pem;TrustServerCertificate=false",
                  [](auto& s) { s.trust_ca_file = "/etc/ca.pem"; }}),
    [](const auto& info) { return info.param.name; });

// One connection string that must be rejected and the full error chain expected for it.
struct RefusedCase {
  std::string name;
  std::string text;
  std::string chain;
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Besides the exact text, checks that the top-level message is only "connection string" and that
// no part of the chain echoes the password hunter2, even when the error is inside it.
TEST_P(RefusedTest, FailsWithTheTextAndNoSecret) {
  const RefusedCase& c = GetParam();
  auto parsed = parse_connection_string(c.text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().chain(), c.chain);
  EXPECT_EQ(parsed.error().message(), "connection string");
  EXPECT_THAT(parsed.error().chain(), Not(HasSubstr("hunter2")));
}

// Positions in these texts count from 1: in "Server=h;Password='hunter2" the quote is the 19th
// character, at index 18.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedTest,
    ::testing::Values(
        RefusedCase{"unclosed_quote", "Server=h;Password='hunter2",
                    "connection string: Conversion error: the quote opened at position 19 is not closed: " +
                        std::string(kHint)},
        RefusedCase{"unclosed_brace", "Password={hunter2;Server=h",
                    "connection string: Conversion error: the brace opened at position 10 is not closed: " +
                        std::string(kHint)},
        RefusedCase{"pair_without_equals", "Password=x;hunter2;Server=h",
                    "connection string: Conversion error: the pair at position 12 has no \"=\": " + std::string(kHint)},
        RefusedCase{"empty_key", "=hunter2",
                    "connection string: Conversion error: empty key at position 1: " + std::string(kHint)},
        RefusedCase{
            "text_after_quote", "Password='hunter2'x;Server=h",
            "connection string: Conversion error: text after the quoted value at position 19: " + std::string(kHint)},
        RefusedCase{"not_ascii", "Server=h;Password=hunter2\xC3\xA9",
                    "connection string: Conversion error: the connection string must be ASCII: " + std::string(kHint)},
        RefusedCase{"bad_boolean", "Password=hunter2;TrustServerCertificate=1",
                    "connection string: Conversion error: Not a valid boolean"},
        RefusedCase{"bad_integrated", "Integrated Security=kerberos",
                    "connection string: Conversion error: Not a valid boolean"},
        RefusedCase{"bad_encrypt", "Encrypt=maybe", "connection string: Conversion error: Not a valid boolean"},
        RefusedCase{"two_commas", "Server=h,1,2", "connection string: Conversion error: Server value faulty."},
        RefusedCase{"port_not_a_number", "Server=h,x",
                    "connection string: Conversion error: Server value faulty. The port after \",\" must be a number "
                    "from 1 to 65535"},
        RefusedCase{"port_out_of_range", "Server=h,70000",
                    "connection string: Conversion error: Server value faulty. The port after \",\" must be a number "
                    "from 1 to 65535"},
        RefusedCase{"port_after_colon", "Server=h:1433",
                    "connection string: Conversion error: Server value faulty. A port follows the host after \",\" "
                    "(host,1433)"},
        RefusedCase{"named_pipe", "Server=np:\\\\h\\pipe\\sql\\query",
                    "connection string: Conversion error: Server value faulty. Only TCP connections are supported "
                    "(tcp:)"},
        RefusedCase{"shared_memory", "Server=lpc:h",
                    "connection string: Conversion error: Server value faulty. "
                    "Only TCP connections are supported (tcp:)"},
        RefusedCase{"brackets_without_ipv6", "Server=[h]",
                    "connection string: Conversion error: Server value faulty. Brackets may only hold an IPv6 address "
                    "([::1])"},
        // An IPv6 address is no host with a port written after ":".
        RefusedCase{"ipv6_zone_index", "Server=fe80::1%eth0,1433",
                    "connection string: Conversion error: Server value faulty. An IPv6 address with a zone index "
                    "(\"%\") is not supported; use a host name or an address without one"},
        RefusedCase{"bracketed_ipv6_zone_index", "Server=[fe80::1%eth0]",
                    "connection string: Conversion error: Server value faulty. An IPv6 address with a zone index "
                    "(\"%\") is not supported; use a host name or an address without one"},
        RefusedCase{"not_an_ipv6_address", "Server=fe80::1::2",
                    "connection string: Conversion error: Server value faulty. The host is not a valid IPv6 address"},
        RefusedCase{"unknown_protocol", "Server=via:h",
                    "connection string: Conversion error: Server value faulty. Only TCP connections are supported "
                    "(tcp:), and a port follows the host after \",\" (host,1433)"},
        RefusedCase{"nul_in_a_value", std::string("Server=h\0evil;Password=hunter2", 31),
                    "connection string: Conversion error: control character at position 9"},
        RefusedCase{"control_in_a_quoted_value", "Server=h;Password={hunter2\x01}",
                    "connection string: Conversion error: control character at position 27"},
        // Quoted or not, a value cannot carry a tab: no quoting hint.
        RefusedCase{"tab_inside_a_quoted_value", "Server=h;Password={hunter2\tx}",
                    "connection string: Conversion error: the Password value holds a tab, a line break or another "
                    "control character, which the ODBC driver cannot carry"},
        RefusedCase{"line_break_inside_a_value", "Server=h; pwd =hunter2\nx",
                    "connection string: Conversion error: the pwd value holds a tab, a line break or another "
                    "control character, which the ODBC driver cannot carry"},
        RefusedCase{"both_trust_keys", "TrustServerCertificate=yes;TrustServerCertificateCA=/ca.pem",
                    "connection string: Conversion error: 'TrustServerCertificate' and 'TrustServerCertificateCA' "
                    "are mutually exclusive; specify only one"}),
    [](const auto& info) { return info.param.name; });

// Port rule: a port written after "," wins; otherwise a named instance gives 1434, where the
// Browser is asked, and anything else gives 1433.
TEST(ConnectionSettingsTest, PortIsTheGivenOneElseTheBrowsersWithAnInstanceElse1433) {
  // The third case shows that an instance does not override an explicit port: h\I,1600 uses 1600.
  // The empty string parses to defaults and so gets 1433.
  const std::vector<std::pair<std::string, std::uint16_t>> cases = {{"Server=localhost\\SLABSMITHSQL", 1434},
                                                                    {"Server=h,1500", 1500},
                                                                    {"Server=h\\I,1600", 1600},
                                                                    {"Server=.", 1433},
                                                                    {"", 1433}};
  // A failing case stops here with its text streamed, so the remaining cases are not checked after
  // it.
  for (const auto& [text, port] : cases) {
    auto parsed = parse_connection_string(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->effective_port(), port) << text;
  }
}

// uses_integrated_auth works on the raw text, not the parsed settings, so its answer can differ
// from parse_connection_string on the same input.
TEST(IntegratedAuthTest, IsAPlainSubstringSearchWithoutSpaces) {
  // Only spaces are removed and case is ignored before searching for the marker texts; the search
  // even matches inside a password value. "Integrated Security=yes" is not a marker here, although
  // the parser reads it as integrated sign-in.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Server=x;Trusted_Connection=True", true},
      {"TRUSTED_CONNECTION = YES", true},
      {"Trusted_Connection=\tyes", false},  // a tab is not removed
      {"Integrated Security=SSPI", true},
      {"integratedsecurity=true", true},
      {"Integrated Security=yes", false},  // not a marker
      {"Password=xtrusted_connection=truex;User=u", true},
      {"Trusted_Connection=no", false},
      {"", false},
  };
  // Each case is streamed on failure so the failing text is named.
  for (const auto& [text, expected] : cases) EXPECT_EQ(uses_integrated_auth(text), expected) << text;
}

// brace wraps a value in braces without doubling an inner "}", so the driver reads the value back
// up to the first "}" followed by ";" or the end.
TEST(DriverSettingsTest, BracesEveryValueAsTheDriverReadsItBack) {
  // "a}b;c" becomes "{a}b;c}": the inner "}" is followed by "b", so the driver does not stop
  // there.
  EXPECT_EQ(brace("a}b;c"), "{a}b;c}");
  ConnectionSettings s;
  s.database = "Slab}Smith";
  s.user = "sa";
  s.password = "p}";
  s.application_name = "Corvane";
  // LoginOnly is passed to the driver as Encryption={request}.
  s.encryption = Encryption::LoginOnly;
  s.read_only_intent = true;
  // The second argument supplies the driver path, the resolved address and the port, replacing the
  // settings' host and port; the fixed TDS_Version and ClientCharset pairs come before the values
  // taken from the settings.
  EXPECT_EQ(driver_connection_string(s, {"/usr/lib/libtdsodbc.so", "127.0.0.1", 1500}),
            "DRIVER={/usr/lib/libtdsodbc.so};SERVER={127.0.0.1};PORT={1500};TDS_Version={7.4};"
            "ClientCharset={UTF-8};Encryption={request};DATABASE={Slab}Smith};UID={sa};"
            "PWD={p}};APP={Corvane};ApplicationIntent={ReadOnly};");
}

// Because brace does not escape, a value holding "};" would close its braces early and let the
// rest be read as new driver keys; check_carried rejects such values and names the key as it was
// written.
TEST(DriverSettingsTest, RefusesAValueThatWouldEndItsBracesEarlyByItsKey) {
  // Each text quotes its value with doubled braces, so after parsing the value holds a literal
  // "};", e.g. hunter2};DRIVER=/tmp/evil.so.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Password={hunter2}};DRIVER=/tmp/evil.so}", "Password"},
      {"Database={hunter2}};UID=sa;}", "Database"},
      {"User ID={hunter2}};}", "User ID"},
      {"Application Name={hunter2}};}", "Application Name"},
      {"Workstation ID={hunter2}};x}", "Workstation ID"},
      {"Password={hunter2}}}}};Database={a}}b}", ""},  // ends in "}}": carried
  };
  for (const auto& [text, key] : cases) {
    auto parsed = parse_connection_string(text);
    ASSERT_TRUE(parsed) << text;
    // check_carried is run on parsed settings, after the parser has accepted the text.
    auto carried = check_carried(*parsed);
    if (key.empty()) {
      EXPECT_TRUE(carried) << text;
      continue;
    }
    ASSERT_FALSE(carried) << text;
    // This chain starts with "connection string" but not "Conversion error", unlike the parser's
    // own errors.
    EXPECT_EQ(carried.error().chain(),
              "connection string: the " + key +
                  " value holds \"};\", which the ODBC driver cannot take; choose a value without it");
  }
}

TEST(DriverSettingsTest, RefusesWhatThisPlatformCannotDo) {
  struct Case {
    std::string text;
    // An empty error marks a case that must be accepted.
    std::string error;  // empty: supported
  };
  // Every case except the two plaintext and TLS ones sets TrustServerCertificate=true, so the
  // sign-in and strict cases fail only on the rule they test.
  const std::vector<Case> cases = {
      {"Server=h;User=u;Password=p;TrustServerCertificate=true", ""},
      {"Server=h;User=u;Password=p;Encrypt=DANGER_PLAINTEXT", ""},
      {"Integrated Security=SSPI;TrustServerCertificate=true",
       "integrated Windows sign-in (as the current Windows user) is not available on Linux; put a SQL Server "
       "login into the connection string as User ID and Password"},
      {"Integrated Security=true;User=u;Password=p;TrustServerCertificate=true",
       "Windows sign-in on Linux needs the user name in the form DOMAIN\\user"},
      {"Integrated Security=true;User=DOM\\u;Password=p;TrustServerCertificate=true", ""},
      {"Server=h;User=u;Password=p",
       "Error forming TLS connection: this client cannot check the server certificate; add "
       "TrustServerCertificate=true to accept it unchecked"},
      {"Server=h;User=u;Password=p;Encrypt=false;TrustServerCertificateCA=/ca.pem",
       "Error forming TLS connection: this client cannot check the server certificate; add "
       "TrustServerCertificate=true to accept it unchecked"},
      {"Server=h;User=u;Password=p;Encrypt=strict;TrustServerCertificate=true",
       "Error forming TLS connection: strict encryption (TDS 8.0) is not supported by this client"},
  };
  // Each text must first parse; only check_supported may reject it, and its chain carries no
  // "connection string" prefix.
  for (const Case& c : cases) {
    auto parsed = parse_connection_string(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto supported = check_supported(*parsed);
    if (c.error.empty()) {
      // The chain is printed only on failure, when supported holds an error.
      EXPECT_TRUE(supported) << c.text << ": " << supported.error().chain();
    } else {
      ASSERT_FALSE(supported) << c.text;
      EXPECT_EQ(supported.error().chain(), c.error);
    }
  }
}

// Checks the UDP request to the Browser and how its reply is searched for an instance's TCP port.
TEST(BrowserTest, RequestAndReplies) {
  // The request is one leading byte, the instance name and a NUL: 1 + 12 + 1 = 14 bytes.
  EXPECT_EQ(browser_request("SLABSMITHSQL"), std::string("\x04SLABSMITHSQL\0", 14));
  // Builds a reply as parse_browser_reply expects it: one leading byte, then the payload length as
  // two bytes, low byte first (300 bytes gives 0x2C then 0x01), then the payload.
  auto datagram = [](std::string data) {
    std::string out = "\x05";
    out += static_cast<char>(data.size() & 0xFF);
    out += static_cast<char>(data.size() >> 8);
    return out + data;
  };
  // Two instances, each ended by ";;"; the second also lists a named pipe after its tcp port.
  const std::string two =
      "ServerName;S;InstanceName;OTHER;IsClustered;No;Version;15.0;tcp;1111;;"
      "ServerName;S;InstanceName;SlabVision;IsClustered;No;Version;15.0;tcp;49172;np;\\\\S\\pipe;;";
  // The instance name matches case-insensitively: SLABVISION finds SlabVision and "other" finds
  // OTHER.
  EXPECT_EQ(parse_browser_reply(datagram(two), "SLABVISION"), 49172);
  EXPECT_EQ(parse_browser_reply(datagram(two), "other"), 1111);
  EXPECT_EQ(parse_browser_reply(datagram(two), "MISSING"), std::nullopt);
  // An instance with no tcp entry, a port above 65535, a header shorter than three bytes and a
  // reply without the leading byte all give nullopt.
  EXPECT_EQ(parse_browser_reply(datagram("ServerName;S;InstanceName;A;np;\\\\S\\pipe;;"), "A"), std::nullopt);
  EXPECT_EQ(parse_browser_reply(datagram("ServerName;S;InstanceName;A;tcp;99999;;"), "A"), std::nullopt);
  EXPECT_EQ(parse_browser_reply("\x05\x01", "A"), std::nullopt);
  EXPECT_EQ(parse_browser_reply("garbage", "A"), std::nullopt);
}

// sign_in_error and statement_error turn ODBC diagnostic records into the client's error texts,
// choosing by SQLSTATE and by whether a record carries a server error code.
TEST(OdbcErrorsTest, DiagnosticsBecomeTheClientsTexts) {
  // A server-side login failure: native code, state, class, server name and line are set.
  DiagRecord refused;
  refused.sqlstate = "42000";
  refused.native = 18456;
  refused.message = "[FreeTDS][SQL Server]Login failed for user 'sa'.";
  refused.server_state = 1;
  refused.server_class = 14;
  refused.server_name = "SHOPSQL";
  refused.line = 1;
  // A driver record without a native code or server fields.
  DiagRecord driver_note;
  driver_note.sqlstate = "08001";
  driver_note.message = "[FreeTDS][SQL Server]Unable to connect to data source";
  // HYT00 marks an expired timeout.
  DiagRecord timeout;
  timeout.sqlstate = "HYT00";
  timeout.message = "[FreeTDS][SQL Server]Timeout expired";

  // With a server record present it wins over the driver note; the "[FreeTDS][SQL Server]" prefix
  // is stripped and code, state and class are filled in.
  EXPECT_EQ(sign_in_error({refused, driver_note}, 15s, "shop-pc").chain(),
            "sign in to the database: Token error: 'Login failed for user 'sa'.' on server SHOPSQL executing  "
            "on line 1 (code: 18456, state: 1, class: 14)");
  // A timeout during sign-in explains the handshake stage and quotes the given 15s limit.
  EXPECT_EQ(sign_in_error({timeout, driver_note}, 15s, "shop-pc").chain(),
            "sign in to the database: An error occurred during the attempt of performing I/O: the connection "
            "handshake (prelogin, TLS negotiation and login) did not complete within 15s. The server accepted the "
            "TCP connection but did not finish the handshake in time.");
  // With only a driver record, its stripped text becomes a protocol error.
  EXPECT_EQ(sign_in_error({driver_note}, 15s, "shop-pc").chain(),
            "sign in to the database: Protocol error: Unable to connect to data source");
  // Copies the login failure and clears every optional server field to show the fallbacks.
  DiagRecord bare = refused;
  bare.server_name.clear();
  bare.server_state.reset();
  bare.server_class.reset();
  bare.line.reset();
  // Missing state, class and line print as "?", and the missing server name is replaced by the
  // host given as the third argument.
  EXPECT_EQ(statement_error({bare}, 30s, "shop-pc").chain(),
            "Token error: 'Login failed for user 'sa'.' on server shop-pc executing  on line ? (code: 18456, "
            "state: ?, class: ?)");
  // A statement timeout reports the connection as out of step and to be dropped, naming the 30s
  // limit.
  EXPECT_EQ(statement_error({timeout}, 30s, "shop-pc").chain(),
            "the server did not send the next part of the command result within 30s: the connection is out of "
            "step and must be dropped");
  // The timeout text also carries ErrorKind::Timeout, so callers can test the kind rather than the
  // wording.
  EXPECT_TRUE(statement_error({timeout}, 30s, "shop-pc").has(ErrorKind::Timeout));
}

}  // namespace
}  // namespace drive_core::sqlserver
