#pragma once
// SQL Server client: one signed-in connection per call, statements with
// typed parameters, and rows read as a stream of typed cells. It stands on
// unixODBC and the FreeTDS ODBC driver; nothing of ODBC shows here.
//
// How the connectors use it:
//
//   DRIVE_TRY_DECLARE(auto connection, sqlserver::connect_sql_server(settings.slabsmith_connection));
//   DRIVE_TRY_DECLARE(auto rows, connection->query(
//       "SELECT TOP (@P1) ... WHERE @P2 IS NULL OR ...",
//       {sqlserver::Param::int32(200), sqlserver::Param::nvarchar(cursor), ...}));
//   while (true) {
//     DRIVE_TRY_DECLARE(bool more, rows.next(row));   // a row of Cells
//     if (!more) break;
//     ... row[i].text(), row[i].float64(), row[i].bit(), row[i].integer() ...
//   }
//
// The statement text reaches the server exactly as written; parameters are
// named @P1, @P2, ... in the order given (a statement with parameters goes
// as sp_executesql, one without as a plain batch). Only the first result
// set of a statement is read.
//
// Ownership and threads: a Connection owns its socket and is closed when
// destroyed; it is used by one thread at a time (it may move between
// threads). A RowStream borrows its Connection, which must outlive it, and
// only one RowStream of a connection may be open: destroy it before the next
// query. Every call blocks its thread.
//
// Failures (see connect_sql_server for the chains of a connection): a
// statement the server refuses fails with the server's message; a wait of
// more than the command time-out for the next part of a result fails with
// "the server did not send the next part of the command result within 30s:
// the connection is out of step and must be dropped". No error text carries
// the connection string or its password.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace drive_core::sqlserver {

// A statement parameter: its SQL type and its value or NULL.
class Param {
 public:
  enum class Type { Int32, Int64, NVarChar };

  static Param int32(std::int32_t value);
  static Param int64(std::int64_t value);
  // UTF-8 text, sent as Unicode (nvarchar).
  static Param nvarchar(std::string value);
  // A typed NULL.
  static Param null(Type type);

  Type type() const { return type_; }
  bool is_null() const { return null_; }
  std::int64_t integer() const { return integer_; }
  const std::string& text() const { return text_; }

 private:
  Type type_ = Type::NVarChar;
  bool null_ = true;
  std::int64_t integer_ = 0;
  std::string text_{};
};

// The type of a result column as the server describes it.
enum class ColumnType {
  Text,            // char, varchar, nchar, nvarchar, text, ntext (as UTF-8)
  Float64,         // float
  Float32,         // real
  Bit,             // bit
  TinyInt,         // tinyint (0..255)
  SmallInt,        // smallint
  Int,             // int
  BigInt,          // bigint
  Decimal,         // decimal, numeric
  Money,           // money, smallmoney
  Date,            // date
  Time,            // time
  DateTime,        // datetime, datetime2, smalldatetime
  DateTimeOffset,  // datetimeoffset
  Guid,            // uniqueidentifier
  Binary,          // binary, varbinary, image
  Other,           // anything else (xml, sql_variant, ...)
};

struct Column {
  std::string name{};
  ColumnType type = ColumnType::Other;
};

// One value of a row: its column's type, and a value unless NULL.
//
//   Text                    text(): the UTF-8 text
//   Float64, Float32        float64(): the value (a real widened exactly)
//   Bit                     bit()
//   TinyInt .. BigInt       integer()
//   Decimal, Money          text(): exact decimal text, e.g. "-12.3400"
//   Date, Time, DateTime,   text(): ISO text, "2024-05-01",
//   DateTimeOffset            "13:45:10.1234567", "2024-05-01 13:45:10.123",
//                             "2024-05-01 13:45:10.1234567 +02:00"
//   Guid                    text(): upper-case 36-character form
//   Binary                  text(): the raw bytes
//
// Each accessor answers none for NULL and for a cell of another type.
class Cell {
 public:
  Cell() = default;
  Cell(ColumnType type, bool null) : type_(type), null_(null) {}

  ColumnType type() const { return type_; }
  bool is_null() const { return null_; }

  const std::string* text() const;  // Text, Decimal, Money, dates, Guid, Binary
  std::optional<double> float64() const;
  std::optional<bool> bit() const;
  std::optional<std::int64_t> integer() const;

  // Filled by the reader.
  void set_text(std::string value) {
    text_ = std::move(value);
    null_ = false;
  }
  void set_real(double value) {
    real_ = value;
    null_ = false;
  }
  void set_integer(std::int64_t value) {
    integer_ = value;
    null_ = false;
  }

 private:
  ColumnType type_ = ColumnType::Other;
  bool null_ = true;
  std::string text_{};
  double real_ = 0;
  std::int64_t integer_ = 0;  // Bit as 0 or 1
};

using Row = std::vector<Cell>;

class Connection;

// The rows of one statement's first result set, read as they arrive.
class RowStream {
 public:
  RowStream(RowStream&&) noexcept;
  RowStream& operator=(RowStream&&) noexcept;
  ~RowStream();

  const std::vector<Column>& columns() const;

  // Reads the next row into `row` (one cell per column): true with a row,
  // false after the last one, or the error that broke the result.
  Result<bool> next(Row& row);

  struct Impl;
  explicit RowStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Time bounds of a connection.
struct Timeouts {
  // Prelogin, TLS negotiation and login together.
  std::chrono::milliseconds handshake{15'000};
  // The longest wait for the next part of a result.
  std::chrono::milliseconds command{30'000};
  // The wait for the SQL Server Browser's answer about a named instance.
  std::chrono::milliseconds browser{5'000};
};

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement and opens its first result set.
  Result<RowStream> query(std::string_view statement, const std::vector<Param>& params = {});

  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens one signed-in connection from an ADO-style connection string
// ("Server=host\instance,port;Database=...;User Id=...;Password=...").
// Error chains, outermost first:
//   "connection string", "Conversion error: {reason}"[, hint]  before any network use
//   "reach SQL Server at {host}:{port}", ...                    name lookup, Browser, TCP
//   "sign in to the database", ...                              handshake, login refused,
//                                                               handshake time-out
// Integrated Windows sign-in cannot be done on this platform: a string that
// asks for it fails under "sign in to the database" with a text that says so.
Result<std::unique_ptr<Connection>> connect_sql_server(std::string_view connection_string,
                                                       const Timeouts& timeouts = {});

}  // namespace drive_core::sqlserver
