/*
 * Runs SQL Server statements through ODBC and streams their rows as typed cells. Connection::query
 * allocates a statement handle and sends a parameterised statement as a call to sp_executesql,
 * with its arguments bound from Bound records. It then executes the statement and describes the
 * result columns into a RowStream. RowStream::next fetches one row at a time, reading each column
 * with the C type its ColumnType calls for. Both share the Connection::Impl: a time-out marks it
 * broken, and after that every later query or fetch fails at once with a command time-out error.
 */
#include "sqlserver/client.hpp"

#include <array>
#include <cstring>

#include "sqlserver/client_impl.hpp"

namespace drive_core::sqlserver {
namespace {

// Whole seconds, at least one: the unit of the driver's time-outs.
SQLULEN whole_seconds(std::chrono::milliseconds duration) {
  // Rounds up: 1500 ms gives (1500 + 999) / 1000 = 2 seconds, and 0 ms gives 0, which is raised to
  // 1.
  const auto seconds = (duration.count() + 999) / 1000;
  return static_cast<SQLULEN>(seconds < 1 ? 1 : seconds);
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // A lead byte of 0xF0 or above starts a four-byte sequence, which takes a surrogate pair in
    // UTF-16; "é" (two bytes) counts 1, and a four-byte character counts 2.
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string declared_type(const Param& param) {
  switch (param.type()) {
    case Param::Type::Int32: return "int";
    case Param::Type::Int64: return "bigint";
    // 4000 is nvarchar's largest fixed length, so a text of more UTF-16 units is declared
    // nvarchar(max).
    case Param::Type::NVarChar: return utf16_length(param.text()) > 4000 ? "nvarchar(max)" : "nvarchar(4000)";
  }
  return "sql_variant";
}

ColumnType column_type(SQLSMALLINT sql_type, std::string_view type_name) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR: return ColumnType::Text;
    case SQL_FLOAT:
    case SQL_DOUBLE: return ColumnType::Float64;
    case SQL_REAL: return ColumnType::Float32;
    case SQL_BIT: return ColumnType::Bit;
    case SQL_TINYINT: return ColumnType::TinyInt;
    case SQL_SMALLINT: return ColumnType::SmallInt;
    case SQL_INTEGER: return ColumnType::Int;
    case SQL_BIGINT: return ColumnType::BigInt;
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Money is told from Decimal only by a type name that contains "money", since both arrive
      // with a decimal or numeric SQL type.
      return type_name.find("money") != std::string_view::npos ? ColumnType::Money : ColumnType::Decimal;
    case SQL_TYPE_DATE:
    case SQL_DATE: return ColumnType::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case -154:  // SQL_SS_TIME2
      return ColumnType::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return ColumnType::DateTime;
    case -155:  // SQL_SS_TIMESTAMPOFFSET
      return ColumnType::DateTimeOffset;
    case SQL_GUID: return ColumnType::Guid;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return ColumnType::Binary;
    default: return ColumnType::Other;
  }
}

// One bound parameter with the storage the driver reads at execution.
struct Bound {
  // The defaults describe a text parameter: UTF-8 characters sent for an nvarchar.
  SQLSMALLINT c_type = SQL_C_CHAR;
  SQLSMALLINT sql_type = SQL_WVARCHAR;
  SQLULEN column_size = 0;
  // The addresses of these fields are handed to SQLBindParameter, so each Bound must stay in place
  // until the statement executes.
  std::string text;
  std::int64_t integer64 = 0;
  std::int32_t integer32 = 0;
  // Byte length of the text, 0 for an integer, or SQL_NULL_DATA for a null.
  SQLLEN indicator = 0;
};

Bound bind_text(std::string text) {
  Bound bound;
  const std::size_t units = utf16_length(text);
  // Column size counts UTF-16 units while the indicator counts UTF-8 bytes; an empty text still
  // declares size 1.
  bound.column_size = units == 0 ? 1 : units;
  bound.indicator = static_cast<SQLLEN>(text.size());
  bound.text = std::move(text);
  return bound;
}

Bound bind_param(const Param& param) {
  Bound bound;
  switch (param.type()) {
    case Param::Type::Int32:
      bound.c_type = SQL_C_SLONG;
      bound.sql_type = SQL_INTEGER;
      bound.integer32 = static_cast<std::int32_t>(param.integer());
      bound.indicator = 0;
      break;
    case Param::Type::Int64:
      bound.c_type = SQL_C_SBIGINT;
      bound.sql_type = SQL_BIGINT;
      bound.integer64 = param.integer();
      bound.indicator = 0;
      break;
    case Param::Type::NVarChar:
      bound = bind_text(param.text());
      // Matches declared_type: a text of up to 4000 units is bound with size 4000, as its
      // nvarchar(4000) declaration says.
      if (utf16_length(param.text()) <= 4000) bound.column_size = 4000;
      break;
  }
  // A null keeps its type's C and SQL types, so it still matches its declaration; only the
  // indicator changes.
  if (param.is_null()) bound.indicator = SQL_NULL_DATA;
  return bound;
}

// The error of a failed call on a statement; a time-out or a broken read
// leaves the connection unusable.
Error fail_statement(Connection::Impl& connection, const odbc::Handle& stmt) {
  const std::vector<DiagRecord> records = odbc::diagnostics(stmt);
  Error error = statement_error(records, connection.timeouts.command, connection.host);
  // Only a Timeout error marks the connection broken; other statement errors leave it usable.
  if (error.has(ErrorKind::Timeout)) connection.broken = true;
  return error;
}

// Reads a long value in pieces (text as UTF-8, binary as bytes).
Result<std::optional<std::string>> read_pieces(Connection::Impl& connection, const odbc::Handle& stmt,
                                               SQLUSMALLINT column, SQLSMALLINT c_type) {
  std::string value;
  std::array<char, 8192> buffer{};
  while (true) {
    SQLLEN indicator = 0;
    // Each call returns the next piece of the same column; SQL_SUCCESS_WITH_INFO means more
    // remains.
    const SQLRETURN rc =
        SQLGetData(stmt.get(), column, c_type, buffer.data(), static_cast<SQLLEN>(buffer.size()), &indicator);
    // SQL_NO_DATA means nothing is left to read for this column.
    if (rc == SQL_NO_DATA) break;
    if (!odbc::ok(rc)) return fail(fail_statement(connection, stmt));
    if (indicator == SQL_NULL_DATA) return std::optional<std::string>();
    // Text pieces end with a NUL the driver adds; binary pieces do not.
    const std::size_t room = c_type == SQL_C_CHAR ? buffer.size() - 1 : buffer.size();
    // The indicator counts the bytes still to come, so it can exceed one piece: a 20000-byte text
    // gives 8191, 8191, then 3618 bytes, the last with SQL_SUCCESS. SQL_NO_TOTAL also takes a full
    // piece.
    const std::size_t got = indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) > room
                                ? room
                                : static_cast<std::size_t>(indicator);
    value.append(buffer.data(), got);
    if (rc == SQL_SUCCESS) break;
  }
  return std::optional<std::string>(std::move(value));
}

}  // namespace

// ---- Param and Cell -----------------------------------------------------

Param Param::int32(std::int32_t value) {
  Param p;
  p.type_ = Type::Int32;
  p.null_ = false;
  p.integer_ = value;
  return p;
}

Param Param::int64(std::int64_t value) {
  Param p;
  p.type_ = Type::Int64;
  p.null_ = false;
  p.integer_ = value;
  return p;
}

Param Param::nvarchar(std::string value) {
  Param p;
  p.type_ = Type::NVarChar;
  p.null_ = false;
  p.text_ = std::move(value);
  return p;
}

// The type is kept even for a null, since declared_type and bind_param choose the declaration and
// SQL types from it.
Param Param::null(Type type) {
  Param p;
  p.type_ = type;
  p.null_ = true;
  return p;
}

// Every type without a numeric reader is held as text; Binary holds raw bytes rather than
// characters.
const std::string* Cell::text() const {
  if (null_) return nullptr;
  switch (type_) {
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Money:
    case ColumnType::Date:
    case ColumnType::Time:
    case ColumnType::DateTime:
    case ColumnType::DateTimeOffset:
    case ColumnType::Guid:
    case ColumnType::Binary:
    case ColumnType::Other: return &text_;
    default: return nullptr;
  }
}

std::optional<double> Cell::float64() const {
  if (null_ || (type_ != ColumnType::Float64 && type_ != ColumnType::Float32)) return std::nullopt;
  // A REAL column is read as a double too, so Float32 values come back widened.
  return real_;
}

std::optional<bool> Cell::bit() const {
  if (null_ || type_ != ColumnType::Bit) return std::nullopt;
  return integer_ != 0;
}

std::optional<std::int64_t> Cell::integer() const {
  if (null_) return std::nullopt;
  switch (type_) {
    case ColumnType::TinyInt:
    case ColumnType::SmallInt:
    case ColumnType::Int:
    case ColumnType::BigInt: return integer_;
    default: return std::nullopt;
  }
}

// ---- RowStream ----------------------------------------------------------

RowStream::RowStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowStream::RowStream(RowStream&&) noexcept = default;
RowStream& RowStream::operator=(RowStream&&) noexcept = default;
RowStream::~RowStream() = default;

const std::vector<Column>& RowStream::columns() const { return impl_->columns; }

Result<bool> RowStream::next(Row& row) {
  Impl& self = *impl_;
  // The row is emptied first, so a caller that gets false or an error never sees stale cells.
  row.clear();
  if (self.done) return false;
  Connection::Impl& connection = *self.connection;
  // A connection broken by an earlier time-out refuses every fetch, including this stream's.
  if (connection.broken) return fail(command_timeout_error(connection.timeouts.command));

  const SQLRETURN fetched = SQLFetch(self.stmt.get());
  if (fetched == SQL_NO_DATA) {
    self.done = true;
    // The cursor is closed at the end of the rows, and done keeps any later call from calling
    // SQLFetch again.
    SQLCloseCursor(self.stmt.get());
    return false;
  }
  if (!odbc::ok(fetched)) {
    // Any failed fetch or column read ends the stream; later calls return false.
    self.done = true;
    return fail(fail_statement(connection, self.stmt));
  }

  row.reserve(self.columns.size());
  for (std::size_t i = 0; i < self.columns.size(); ++i) {
    const ColumnType type = self.columns[i].type;
    const auto column = static_cast<SQLUSMALLINT>(i + 1);
    // Each cell starts null and gets a value only when its read succeeds with a non-null
    // indicator.
    Cell cell(type, true);
    SQLLEN indicator = 0;
    SQLRETURN rc = SQL_SUCCESS;
    switch (type) {
      case ColumnType::Float64:
      case ColumnType::Float32: {
        double value = 0;
        rc = SQLGetData(self.stmt.get(), column, SQL_C_DOUBLE, &value, sizeof value, &indicator);
        if (odbc::ok(rc) && indicator != SQL_NULL_DATA) cell.set_real(value);
        break;
      }
      case ColumnType::Bit: {
        unsigned char value = 0;
        rc = SQLGetData(self.stmt.get(), column, SQL_C_BIT, &value, sizeof value, &indicator);
        if (odbc::ok(rc) && indicator != SQL_NULL_DATA) cell.set_integer(value != 0 ? 1 : 0);
        break;
      }
      case ColumnType::TinyInt:
      case ColumnType::SmallInt:
      case ColumnType::Int:
      case ColumnType::BigInt: {
        SQLBIGINT value = 0;
        rc = SQLGetData(self.stmt.get(), column, SQL_C_SBIGINT, &value, sizeof value, &indicator);
        if (odbc::ok(rc) && indicator != SQL_NULL_DATA) cell.set_integer(value);
        break;
      }
      default: {
        const SQLSMALLINT c_type = type == ColumnType::Binary ? SQL_C_BINARY : SQL_C_CHAR;
        // Text, decimal, money, date, time, GUID and other columns arrive as text converted by the
        // driver; binary columns arrive as raw bytes.
        DRIVE_TRY_DECLARE(std::optional<std::string> value, read_pieces(connection, self.stmt, column, c_type));
        if (value) cell.set_text(std::move(*value));
        break;
      }
    }
    if (!odbc::ok(rc)) {
      self.done = true;
      return fail(fail_statement(connection, self.stmt));
    }
    row.push_back(std::move(cell));
  }
  return true;
}

// ---- Connection ---------------------------------------------------------

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

Result<RowStream> Connection::query(std::string_view statement, const std::vector<Param>& params) {
  Impl& self = *impl_;
  if (self.broken) return fail(command_timeout_error(self.timeouts.command));

  SQLHANDLE raw = SQL_NULL_HANDLE;
  if (!odbc::ok(SQLAllocHandle(SQL_HANDLE_STMT, self.dbc.get(), &raw))) {
    return fail(statement_error(odbc::diagnostics(self.dbc), self.timeouts.command, self.host));
  }
  auto stream = std::make_unique<RowStream::Impl>();
  stream->connection = &self;
  stream->stmt = odbc::Handle(SQL_HANDLE_STMT, raw);
  const odbc::Handle& stmt = stream->stmt;
  // The time-out is given in whole seconds, rounded up, since ODBC's query time-out is counted in
  // seconds.
  SQLSetStmtAttr(stmt.get(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(whole_seconds(self.timeouts.command)),
                 0);

  // With parameters the statement goes as sp_executesql, so that the
  // server receives its text exactly and the parameters by name.
  std::vector<Bound> bound;
  // Without parameters the statement's own text is executed as given.
  std::string text(statement);
  if (!params.empty()) {
    std::string declarations;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i > 0) declarations += ',';
      // An int and a short text, for example, give "@P1 int,@P2 nvarchar(4000)"; the statement
      // refers to its parameters by these names.
      declarations += fmt::format("@P{} {}", i + 1, declared_type(params[i]));
    }
    bound.reserve(params.size() + 2);
    // sp_executesql takes the statement first, then the declarations, then one argument for each
    // declared parameter.
    bound.push_back(bind_text(std::string(statement)));
    bound.push_back(bind_text(declarations));
    for (const Param& param : params) bound.push_back(bind_param(param));
    text = "{call sp_executesql(";
    // With 2 parameters there are 4 bound values, giving "{call sp_executesql(?,?,?,?)}".
    for (std::size_t i = 0; i < bound.size(); ++i) text += i == 0 ? "?" : ",?";
    text += ")}";
    for (std::size_t i = 0; i < bound.size(); ++i) {
      Bound& b = bound[i];
      // The pointer goes to the field that matches the C type chosen by bind_param or bind_text.
      SQLPOINTER value = b.c_type == SQL_C_SLONG     ? static_cast<SQLPOINTER>(&b.integer32)
                         : b.c_type == SQL_C_SBIGINT ? static_cast<SQLPOINTER>(&b.integer64)
                                                     : static_cast<SQLPOINTER>(b.text.data());
      // Only text buffers carry a length; an integer buffer's size follows from its C type.
      const SQLLEN buffer_length = b.c_type == SQL_C_CHAR ? static_cast<SQLLEN>(b.text.size()) : 0;
      const SQLRETURN rc = SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.c_type,
                                            b.sql_type, b.column_size, 0, value, buffer_length, &b.indicator);
      if (!odbc::ok(rc)) return fail(fail_statement(self, stmt));
    }
  }

  const SQLRETURN rc =
      SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA is accepted, for statements that affect no rows, and is treated as having no
  // result columns.
  if (!odbc::ok(rc) && rc != SQL_NO_DATA) return fail(fail_statement(self, stmt));

  SQLSMALLINT count = 0;
  if (rc == SQL_NO_DATA || !odbc::ok(SQLNumResultCols(stmt.get(), &count))) count = 0;
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    std::array<SQLCHAR, 256> name{};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT sql_type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    if (!odbc::ok(SQLDescribeCol(stmt.get(), static_cast<SQLUSMALLINT>(i), name.data(),
                                 static_cast<SQLSMALLINT>(name.size()), &name_length, &sql_type, &size, &digits,
                                 &nullable))) {
      return fail(fail_statement(self, stmt));
    }
    std::array<SQLCHAR, 128> type_name{};
    SQLSMALLINT type_name_length = 0;
    // Its result is not checked; the zero-filled buffer then gives an empty type name, and a
    // decimal column reads as Decimal.
    SQLColAttribute(stmt.get(), static_cast<SQLUSMALLINT>(i), SQL_DESC_TYPE_NAME, type_name.data(),
                    static_cast<SQLSMALLINT>(type_name.size()), &type_name_length, nullptr);
    Column column;
    // The name is cut to the buffer, at most 255 bytes, and a negative length counts as 0.
    column.name.assign(
        reinterpret_cast<const char*>(name.data()),
        std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(name_length, 0)), name.size() - 1));
    column.type = column_type(sql_type, reinterpret_cast<const char*>(type_name.data()));
    stream->columns.push_back(std::move(column));
  }
  // With no result columns the stream starts done, so next returns false without calling SQLFetch.
  if (count == 0) stream->done = true;
  return RowStream(std::move(stream));
}

}  // namespace drive_core::sqlserver
