// The SQL Server client through unixODBC and the real FreeTDS driver,
// against the fake TDS server and a fake SQL Server Browser.

#include "sqlserver/client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "connection_string_text.hpp"
#include "fake_tds_server.hpp"

namespace drive_core::sqlserver {
namespace {

using testing_fake = drive_core::testing::FakeTdsServer;
using drive_core::testing::ClosedPort;
using drive_core::testing::FakeBrowser;
using drive_core::testing::ReceivedStatement;
using drive_core::testing::TdsColumn;
using drive_core::testing::TdsError;
using drive_core::testing::TdsReply;
using drive_core::testing::TdsResult;
using drive_core::testing::TdsType;
using drive_core::testing::typed_value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Builds the string the tests connect with: the server as host,port, the SQL sign-in fields, and
// encryption off. `extra` is appended after the last pair, so it must start with its own
// semicolon.
std::string string_for(int port, std::string_view extra = "") {
  return fmt::format(
      "Server=127.0.0.1,{};Database=SlabSmith;User ID=corvane;Password=secret;Encrypt=false;"
      "TrustServerCertificate=true{}",
      port, extra);
}

// Short bounds for the failure tests. Their expected messages quote the 1s handshake and command
// limits, and the 300 ms Browser limit keeps a silent Browser from holding a test long.
Timeouts short_timeouts() {
  Timeouts t;
  t.handshake = 1s;
  t.command = 1s;
  t.browser = 300ms;
  return t;
}

// Turns a failed connect into an exception carrying the error chain, which gtest reports as a test
// failure. On success the Connection is moved out of the Result.
std::unique_ptr<Connection> connect_or_fail(const std::string& text, const Timeouts& timeouts = {}) {
  auto connection = connect_sql_server(text, timeouts);
  if (!connection) throw std::runtime_error(connection.error().chain());
  return std::move(*connection);
}

// Drains a stream. next returns an error, false at the end, or true with `row` filled; the one Row
// is refilled each time and copied into `out`. A failed read throws instead of returning the rows
// read so far.
std::vector<Row> all_rows(RowStream& rows) {
  std::vector<Row> out;
  Row row;
  while (true) {
    auto more = rows.next(row);
    if (!more) throw std::runtime_error(more.error().chain());
    if (!*more) return out;
    out.push_back(row);
  }
}

// ---- Sign-in and statements ----------------------------------------------

TEST(SqlServerClientTest, SignsInAndSendsABatchExactly) {
  testing_fake server;
  const std::string count = "SELECT COUNT_BIG(*) FROM dbo.Slabs WHERE [Template] = 0";
  // The fake answers this exact statement text with one BigInt row.
  server.on(count, TdsReply{.result = TdsResult{.columns = {{"", TdsType::BigInt}}, .rows = {{"412"}}}});

  // Application Name and Workstation ID from the string must arrive in the login as app_name and
  // host_name.
  auto connection =
      connect_or_fail(string_for(server.port(), ";Application Name=Corvane Drive;Workstation ID=SHOP-PC"));
  auto rows = connection->query(count);
  ASSERT_TRUE(rows) << rows.error().chain();
  const std::vector<Row> got = all_rows(*rows);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].integer(), 412);
  const auto logins = server.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "corvane");
  EXPECT_EQ(logins[0].password, "secret");
  EXPECT_EQ(logins[0].database, "SlabSmith");
  EXPECT_EQ(logins[0].app_name, "Corvane Drive");
  EXPECT_EQ(logins[0].host_name, "SHOP-PC");
  // The login must carry this exact TDS version and no integrated sign-in flag.
  EXPECT_EQ(logins[0].tds_version, 0x74000004u);
  EXPECT_FALSE(logins[0].integrated);
  // One statement without parameters goes as a plain batch, with its text unchanged.
  const auto statements = server.user_statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].kind, ReceivedStatement::Kind::Batch);
  EXPECT_EQ(statements[0].text, count);
}

TEST(SqlServerClientTest, ParametersArriveNamedTypedAndWithTheStatementTextUnchanged) {
  testing_fake server;
  // The statement uses @P2 three times and @P3 once. The client must pass the text through without
  // renaming or rewriting these markers.
  const std::string page =
      "SELECT TOP (@P1) [Name] FROM dbo.Slabs WHERE [Template] = 0 AND (@P2 IS NULL OR [ValidFrom] > "
      "CONVERT(datetime2, @P2, 126) OR ([ValidFrom] = CONVERT(datetime2, @P2, 126) AND [SlabID] > "
      "CONVERT(uniqueidentifier, @P3))) ORDER BY [ValidFrom], [SlabID]";
  server.on(page, TdsReply{.result = TdsResult{.columns = {{"Name", TdsType::NVarChar}}, .rows = {{"Calacatta"}}}});

  auto connection = connect_or_fail(string_for(server.port()));
  // Six parameters go with a statement that names three, and every one must be declared and sent
  // in order. -9007199254740993 has a magnitude of 2^53 + 1, which a double cannot hold, so it
  // must travel as a 64-bit integer to arrive with its last digit intact.
  auto rows = connection->query(page, {Param::int32(200), Param::nvarchar("2024-05-01T10:00:00.1234567"),
                                       Param::null(Param::Type::NVarChar), Param::int64(-9007199254740993),
                                       Param::nvarchar("\xC5\xBD"
                                                       "ula \xE2\x9C\x93 \xF0\x9F\xAA\xA8"),
                                       Param::null(Param::Type::Int32)});
  ASSERT_TRUE(rows) << rows.error().chain();
  const std::vector<Row> got = all_rows(*rows);

  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0][0].text(), "Calacatta");
  const auto statements = server.user_statements();
  ASSERT_EQ(statements.size(), 1u);
  const ReceivedStatement& seen = statements[0];
  // With parameters, the client sends an RPC call to sp_executesql instead of a batch.
  EXPECT_EQ(seen.kind, ReceivedStatement::Kind::Rpc);
  EXPECT_EQ(seen.procedure, "sp_executesql");
  EXPECT_EQ(seen.text, page);
  // Each parameter is declared by its type: int32 as int, int64 as bigint, and every nvarchar,
  // null or not, as nvarchar(4000). A null keeps the type it was made with.
  EXPECT_EQ(seen.declarations, "@P1 int,@P2 nvarchar(4000),@P3 nvarchar(4000),@P4 bigint,@P5 nvarchar(4000),@P6 int");
  ASSERT_EQ(seen.params.size(), 6u);
  struct Expected {
    std::string name, type;
    bool is_null;
    std::string value;
  };
  const std::vector<Expected> expected = {
      {"@P1", "int", false, "200"},
      {"@P2", "nvarchar", false, "2024-05-01T10:00:00.1234567"},
      {"@P3", "nvarchar", true, ""},
      {"@P4", "bigint", false, "-9007199254740993"},
      {"@P5", "nvarchar", false,
       "\xC5\xBD"
       "ula \xE2\x9C\x93 \xF0\x9F\xAA\xA8"},
      {"@P6", "int", true, ""},
  };
  // Names run from @P1 upward in the order given. A null's value is not compared, since it carries
  // none.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(seen.params[i].name, expected[i].name);
    EXPECT_EQ(seen.params[i].type, expected[i].type);
    EXPECT_EQ(seen.params[i].is_null, expected[i].is_null);
    if (!expected[i].is_null) {
      EXPECT_EQ(seen.params[i].value, expected[i].value);
    }
  }
}

// One column of the test row: how the fake declares it, the text the fake sends for it, the
// ColumnType the client must report, and a check on the non-null cell.
struct CellCase {
  TdsColumn column;
  std::string value;  // what the server sends
  ColumnType type;
  std::function<void(const Cell&)> check;
};

TEST(SqlServerClientTest, EveryColumnTypeBecomesItsCellAndNullStaysNull) {
  // A text cell must hold exactly the sent text, leading and trailing spaces included, and must
  // expose no number.
  auto text_is = [](std::string expected) {
    return [expected](const Cell& cell) {
      ASSERT_NE(cell.text(), nullptr);
      EXPECT_EQ(*cell.text(), expected);
      EXPECT_EQ(cell.float64(), std::nullopt);
      EXPECT_EQ(cell.integer(), std::nullopt);
    };
  };
  // Integers of every width come back through integer(), with neither text nor bit.
  auto integer_is = [](std::int64_t expected) {
    return [expected](const Cell& cell) {
      EXPECT_EQ(cell.integer(), expected);
      EXPECT_EQ(cell.text(), nullptr);
      EXPECT_EQ(cell.bit(), std::nullopt);
    };
  };
  auto float_is = [](double expected) {
    return [expected](const Cell& cell) {
      EXPECT_EQ(cell.float64(), expected);
      EXPECT_EQ(cell.integer(), std::nullopt);
    };
  };
  // Decimal, money, dates, times, GUIDs and binary stay text, so each arrives exactly as sent; the
  // varbinary's three bytes, a zero byte included, keep their length. datetime and datetime2 both
  // report ColumnType::DateTime.
  const std::vector<CellCase> cases = {
      {{"nvarchar", TdsType::NVarChar},
       "  Bianco Carrara \xE2\x80\x93 \xC5\xBD  ",
       ColumnType::Text,
       text_is("  Bianco Carrara \xE2\x80\x93 \xC5\xBD  ")},
      {{"varchar", TdsType::VarChar}, "Rack 7", ColumnType::Text, text_is("Rack 7")},
      {{"empty", TdsType::NVarChar}, "", ColumnType::Text, text_is("")},
      {{"float", TdsType::Float}, "3050.125", ColumnType::Float64, float_is(3050.125)},
      {{"real", TdsType::Real}, "0.5", ColumnType::Float32, float_is(0.5)},
      {{"bit", TdsType::Bit}, "1", ColumnType::Bit, [](const Cell& c) { EXPECT_EQ(c.bit(), true); }},
      {{"bit0", TdsType::Bit}, "0", ColumnType::Bit, [](const Cell& c) { EXPECT_EQ(c.bit(), false); }},
      {{"tinyint", TdsType::TinyInt}, "255", ColumnType::TinyInt, integer_is(255)},
      {{"smallint", TdsType::SmallInt}, "-32768", ColumnType::SmallInt, integer_is(-32768)},
      {{"int", TdsType::Int}, "-2147483648", ColumnType::Int, integer_is(-2147483648LL)},
      {{"bigint", TdsType::BigInt}, "9223372036854775807", ColumnType::BigInt, integer_is(9223372036854775807LL)},
      {{"decimal", TdsType::Decimal, 18, 4}, "-12.3400", ColumnType::Decimal, text_is("-12.3400")},
      {{"money", TdsType::Money}, "1234.5678", ColumnType::Money, text_is("1234.5678")},
      {{"date", TdsType::Date}, "2024-05-01", ColumnType::Date, text_is("2024-05-01")},
      {{"time", TdsType::Time}, "13:45:10.1234567", ColumnType::Time, text_is("13:45:10.1234567")},
      {{"datetime", TdsType::DateTime},
       "2024-05-01 13:45:10.123",
       ColumnType::DateTime,
       text_is("2024-05-01 13:45:10.123")},
      {{"datetime2", TdsType::DateTime2},
       "2024-05-01 13:45:10.1234567",
       ColumnType::DateTime,
       text_is("2024-05-01 13:45:10.1234567")},
      {{"dto", TdsType::DateTimeOffset},
       "2024-05-01 13:45:10.1234567 +02:00",
       ColumnType::DateTimeOffset,
       text_is("2024-05-01 13:45:10.1234567 +02:00")},
      {{"guid", TdsType::Guid},
       "6F9619FF-8B86-D011-B42D-00C04FC964FF",
       ColumnType::Guid,
       text_is("6F9619FF-8B86-D011-B42D-00C04FC964FF")},
      {{"varbinary", TdsType::VarBinary},
       std::string("\x00\xFF\x10", 3),
       ColumnType::Binary,
       text_is(std::string("\x00\xFF\x10", 3))},
  };
  // All cases form one result with one column each. The first row carries every value, and the
  // second carries a NULL in every column.
  TdsResult result;
  std::vector<std::optional<std::string>> values, nulls;
  for (const CellCase& c : cases) {
    result.columns.push_back(c.column);
    values.emplace_back(c.value);
    nulls.emplace_back(std::nullopt);
  }
  result.rows = {values, nulls};
  testing_fake server;
  server.on("SELECT every type", TdsReply{.result = result});

  auto connection = connect_or_fail(string_for(server.port()));
  auto rows = connection->query("SELECT every type");
  ASSERT_TRUE(rows) << rows.error().chain();
  const std::vector<Row> got = all_rows(*rows);

  ASSERT_EQ(got.size(), 2u);
  // The column list stays readable from the stream after all its rows were read.
  ASSERT_EQ(rows->columns().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column.name);
    EXPECT_EQ(rows->columns()[i].name, cases[i].column.name);
    EXPECT_EQ(rows->columns()[i].type, cases[i].type);
    // A non-null cell reports its column's type.
    EXPECT_EQ(got[0][i].type(), cases[i].type);
    EXPECT_FALSE(got[0][i].is_null());
    cases[i].check(got[0][i]);
    // A NULL cell answers every accessor empty, whatever the column's type.
    EXPECT_TRUE(got[1][i].is_null());
    EXPECT_EQ(got[1][i].text(), nullptr);
    EXPECT_EQ(got[1][i].float64(), std::nullopt);
    EXPECT_EQ(got[1][i].bit(), std::nullopt);
    EXPECT_EQ(got[1][i].integer(), std::nullopt);
  }
}

TEST(SqlServerClientTest, LongTextsAndManyRowsStreamThrough) {
  TdsResult result;
  result.columns = {{"id", TdsType::Int}, {"notes", TdsType::NVarChar}};
  // Both must come through in full: one cell of 20000 characters and 3000 rows. Row 7's text must
  // arrive whole, and row 8 must be unaffected by it.
  const std::string long_text(20000, 'x');
  for (int i = 0; i < 3000; ++i)
    result.rows.push_back({std::to_string(i), i == 7 ? long_text : "n" + std::to_string(i)});
  testing_fake server;
  server.on("SELECT many", TdsReply{.result = result});

  auto connection = connect_or_fail(string_for(server.port()));
  auto rows = connection->query("SELECT many");
  ASSERT_TRUE(rows) << rows.error().chain();
  const std::vector<Row> got = all_rows(*rows);

  ASSERT_EQ(got.size(), 3000u);
  EXPECT_EQ(got[2999][0].integer(), 2999);
  EXPECT_EQ(*got[7][1].text(), long_text);
  EXPECT_EQ(*got[8][1].text(), "n8");
}

TEST(SqlServerClientTest, AStatementTheServerRefusesGivesItsErrorAndTheConnectionGoesOn) {
  testing_fake server;
  // The refusal's text and code 208 in the expected chain below are what the fake sends for a
  // default TdsError.
  server.on("SELECT * FROM dbo.Nothing", TdsReply{.error = TdsError{}});
  server.on("SELECT 1", TdsReply{.result = TdsResult{.columns = {{"", TdsType::Int}}, .rows = {{"1"}}}});

  auto connection = connect_or_fail(string_for(server.port()));
  auto refused = connection->query("SELECT * FROM dbo.Nothing");
  ASSERT_FALSE(refused);
  // The server's message and code, and the driver's placeholders, pass through unchanged in the
  // chain.
  EXPECT_EQ(refused.error().chain(),
            "Token error: 'Invalid object name 'dbo.Nothing'.' on server 127.0.0.1 executing  on line ? "
            "(code: 208, state: ?, class: ?)");
  // After a refused statement, the same connection still runs the next one.
  auto rows = connection->query("SELECT 1");
  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_EQ(all_rows(*rows).size(), 1u);
}

// Every value reaches the server exactly as typed, or the string is refused
// before any network use with an error that names the key, never the value.
TEST(SqlServerClientTest, ValuesReachTheServerExactlyOrAreRefusedByTheirKey) {
  struct Case {
    std::string value;
    bool carried;
  };
  // Braces, semicolons, equals signs, padding spaces and a 128-character value must all reach the
  // server unchanged. The two cases marked false must be refused.
  const std::vector<Case> cases = {
      {"a}b", true}, {"}", true},          {"{}", true}, {"a}};UID=sa;", false}, {"a;b", true},
      {"a=b", true}, {"  padded  ", true}, {"x}", true}, {"pÃ©", false},         {std::string(128, 'k'), true},
  };
  for (const Case& c : cases) {
    // Each value is tried in each of three keys, with a new fake server per try, so its logins and
    // connection count cover only this try.
    for (const std::string_view field : {"Password", "Database", "User ID"}) {
      SCOPED_TRACE(fmt::format("{} of {} characters", field, c.value.size()));
      testing_fake server;
      const bool is_password = field == "Password", is_database = field == "Database", is_user = field == "User ID";
      // The fake is given the user and password to expect, with the tried value in its own key.
      server.set_login(is_user ? c.value : "corvane", is_password ? c.value : "secret");
      const std::string text = fmt::format(
          "Server=127.0.0.1,{};Database={};User ID={};Password={};Encrypt=false;TrustServerCertificate=true",
          server.port(), is_database ? typed_value(c.value) : "SlabSmith", is_user ? typed_value(c.value) : "corvane",
          is_password ? typed_value(c.value) : "secret");
      auto connection = connect_sql_server(text, short_timeouts());
      const auto logins = server.logins();
      // A carried value must arrive exactly in its own field, while the other two fields keep
      // their defaults.
      if (c.carried) {
        EXPECT_TRUE(connection) << connection.error().chain();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_EQ(logins[0].password, is_password ? c.value : "secret");
        EXPECT_EQ(logins[0].database, is_database ? c.value : "SlabSmith");
        EXPECT_EQ(logins[0].user, is_user ? c.value : "corvane");
      } else {
        ASSERT_FALSE(connection);
        // A refused value fails while the string is read. The error says "connection string",
        // names the key when the value held a closing brace, never shows the value, and the fake
        // saw no connection.
        EXPECT_THAT(connection.error().chain(), StartsWith("connection string: "));
        if (c.value.find('}') != std::string::npos) {
          EXPECT_THAT(connection.error().chain(), HasSubstr(field));
        }
        EXPECT_THAT(connection.error().chain(), Not(HasSubstr(c.value)));
        EXPECT_EQ(server.connections(), 0);
      }
    }
  }
}

// ---- Failures of a connection --------------------------------------------

TEST(SqlServerClientTest, ARefusedLoginGivesTheServersErrorUnderTheSignInContext) {
  // No login is set on the fake here, and the password is "wrong-pass". The refusal comes back
  // under the sign-in context with the server's code 18456.
  testing_fake server;
  auto connection =
      connect_sql_server("Server=127.0.0.1," + std::to_string(server.port()) +
                         ";User ID=corvane;Password=wrong-pass;Encrypt=false;TrustServerCertificate=true");

  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().chain(),
            "sign in to the database: Token error: 'Login failed for user 'corvane'.' on server 127.0.0.1 "
            "executing  on line ? (code: 18456, state: ?, class: ?)");
  // The refused password must not be echoed in the error.
  EXPECT_THAT(connection.error().chain(), Not(HasSubstr("wrong-pass")));
}

TEST(SqlServerClientTest, AServerThatStallsTheHandshakeIsBoundedByTheHandshakeTimeout) {
  // A stall at prelogin and a stall at login give one message, since both fall under the 1s
  // handshake bound from short_timeouts.
  for (auto mode : {testing_fake::Mode::StallPrelogin, testing_fake::Mode::StallLogin}) {
    testing_fake server;
    server.set_mode(mode);
    const auto start = std::chrono::steady_clock::now();
    auto connection = connect_sql_server(string_for(server.port()), short_timeouts());
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().chain(),
              "sign in to the database: An error occurred during the attempt of performing I/O: the connection "
              "handshake (prelogin, TLS negotiation and login) did not complete within 1s. The server accepted "
              "the TCP connection but did not finish the handshake in time.");
    // Far below the default bound: the configured one applied.
    EXPECT_LT(took, 10s);
  }
}

// Only the context prefix is fixed; the driver's own text after it is not compared.
TEST(SqlServerClientTest, AServerThatAnswersGarbageFailsTheSignIn) {
  testing_fake server;
  server.set_mode(testing_fake::Mode::Garbage);
  auto connection = connect_sql_server(string_for(server.port()), short_timeouts());
  ASSERT_FALSE(connection);
  EXPECT_THAT(connection.error().chain(), StartsWith("sign in to the database: "));
}

TEST(SqlServerClientTest, AStallInTheMiddleOfARowStreamFailsTheNextReadAndTheConnection) {
  testing_fake server;
  TdsResult result{.columns = {{"code", TdsType::NVarChar}}, .rows = {{"A1"}, {"A2"}, {"A3"}}};
  // The fake sends two rows and then nothing more, so the third read waits out the 1s command
  // bound.
  result.stall_after_rows = 2;
  server.on("SELECT stalls", TdsReply{.result = result});

  auto connection = connect_or_fail(string_for(server.port()), short_timeouts());
  auto rows = connection->query("SELECT stalls");
  ASSERT_TRUE(rows) << rows.error().chain();
  Row row;
  ASSERT_EQ(rows->next(row), true);
  EXPECT_EQ(*row[0].text(), "A1");
  ASSERT_EQ(rows->next(row), true);
  EXPECT_EQ(*row[0].text(), "A2");
  // The third read fails with a Timeout-kind error. The connection then refuses further queries
  // with that same error, instead of reading a reply that is out of step.
  auto third = rows->next(row);
  ASSERT_FALSE(third);
  const std::string timeout_text =
      "the server did not send the next part of the command result within 1s: the connection is out of step "
      "and must be dropped";
  EXPECT_EQ(third.error().chain(), timeout_text);
  EXPECT_TRUE(third.error().has(ErrorKind::Timeout));
  auto again = connection->query("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), timeout_text);
}

TEST(SqlServerClientTest, NoListenerAndNoHostFailUnderTheReachContext) {
  // A port with nothing listening. The expected message names the host and port under the reach
  // context, with the driver's text as it stands.
  ClosedPort closed;
  auto refused = connect_sql_server(string_for(closed.port()), short_timeouts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(),
            fmt::format("reach SQL Server at 127.0.0.1:{}: An error occurred during the attempt of performing I/O: "
                        "Could not resolve server host",
                        closed.port()));

  // Names under .invalid never resolve, and with no port in the string the message shows 1433.
  auto unknown = connect_sql_server("Server=no-such-host.invalid;User=u;Password=p;Encrypt=false", short_timeouts());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().chain(),
              StartsWith("reach SQL Server at no-such-host.invalid:1433: An error occurred during the attempt of "
                         "performing I/O: "));
}

TEST(SqlServerClientTest, ABadStringFailsBeforeAnyNetworkUse) {
  testing_fake server;
  // An unclosed quote fails parsing under the connection string context, and the fake's connection
  // count stays zero.
  auto connection =
      connect_sql_server("Server=127.0.0.1," + std::to_string(server.port()) + ";Password='unclosed", short_timeouts());
  ASSERT_FALSE(connection);
  EXPECT_THAT(connection.error().chain(), StartsWith("connection string: Conversion error: "));
  EXPECT_EQ(server.connections(), 0);
}

TEST(SqlServerClientTest, IntegratedSignInReachesTheServerThenSaysItCannotBeDoneHere) {
  testing_fake server;
  // Spaces around '=' still turn on integrated sign-in, even though User ID and Password are
  // given. The client refuses it, and the fake records no login.
  auto connection = connect_sql_server(
      "Server=127.0.0.1," + std::to_string(server.port()) +
          ";User ID=corvane;Password=secret;Trusted_Connection = Yes;Encrypt=false;TrustServerCertificate=true",
      short_timeouts());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().chain(),
            "sign in to the database: integrated Windows sign-in (as the current Windows user) is not available "
            "on Linux; put a SQL Server login into the connection string as User ID and Password");
  EXPECT_THAT(server.logins(), IsEmpty());
}

// ---- Named instances through the Browser ----------------------------------

TEST(SqlServerClientTest, ANamedInstanceIsFoundThroughTheBrowser) {
  testing_fake server;
  // The Browser reply lists SHOPSQL at the fake server's port, while the string asks for shopsql
  // at the Browser's port. The sign-in still succeeds, and the request carries the name as typed.
  FakeBrowser browser(testing_fake::browser_reply("SHOPSQL", server.port()));
  server.on("SELECT 1", TdsReply{.result = TdsResult{.columns = {{"", TdsType::Int}}, .rows = {{"1"}}}});

  auto connection =
      connect_or_fail(fmt::format("Server=127.0.0.1\\shopsql,{};User ID=corvane;Password=secret;Encrypt=false;"
                                  "TrustServerCertificate=true",
                                  browser.port()),
                      short_timeouts());
  auto rows = connection->query("SELECT 1");

  ASSERT_TRUE(rows) << rows.error().chain();
  EXPECT_THAT(browser.requests(), ElementsAre("shopsql"));
  EXPECT_EQ(server.logins().size(), 1u);
}

TEST(SqlServerClientTest, BrowserFailuresNameTheInstanceUnderTheReachContext) {
  // silent answers nothing, and other lists only an instance named OTHER, so SHOP cannot be
  // resolved through either.
  FakeBrowser silent("");
  FakeBrowser other(testing_fake::browser_reply("OTHER", 1433));
  const std::string tail = ";User ID=u;Password=p;Encrypt=false;TrustServerCertificate=true";

  auto no_answer =
      connect_sql_server(fmt::format("Server=127.0.0.1\\SHOP,{}{}", silent.port(), tail), short_timeouts());
  auto no_port = connect_sql_server(fmt::format("Server=127.0.0.1\\SHOP,{}{}", other.port(), tail), short_timeouts());
  // With no port after the instance, the Browser is asked on localhost at port 1434, as the
  // message shows. The failure comes at the reach step, although the string asks for integrated
  // sign-in.
  auto nothing_there = connect_sql_server(
      "Server=localhost\\SLABSMITHSQL;Database=SlabSmith;Trusted_Connection=True;TrustServerCertificate=True",
      short_timeouts());

  ASSERT_FALSE(no_answer);
  // The silent Browser gives a timeout that names instance SHOP and the port that was asked.
  EXPECT_EQ(no_answer.error().chain(),
            fmt::format("reach SQL Server at 127.0.0.1:{0}: Conversion error: SQL browser timeout during resolving "
                        "instance SHOP. Please check if browser is running in port {0} and does the instance exist.",
                        silent.port()));
  ASSERT_FALSE(no_port);
  // A Browser that answers without SHOP gives a protocol error naming the instance.
  EXPECT_EQ(no_port.error().chain(),
            fmt::format("reach SQL Server at 127.0.0.1:{}: Protocol error: Could not resolve SQL browser instance SHOP",
                        other.port()));
  ASSERT_FALSE(nothing_there);
  EXPECT_THAT(nothing_there.error().chain(), StartsWith("reach SQL Server at localhost:1434: "));
}

}  // namespace
}  // namespace drive_core::sqlserver
