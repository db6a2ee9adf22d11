#pragma once
// The program's one SQLite statement wrapper, used by the offline cache's
// store and by the read-only LT3Raptor reader: a prepared statement and the
// few connection helpers around it.
//
// A Statement owns its sqlite3_stmt and finalises it when it goes out of
// scope. It borrows the connection: the caller keeps the connection open for
// the statement's whole life and lets no other thread use the connection
// meanwhile (the program opens its connections without SQLite's own mutex;
// each owner says how it keeps to this). A statement may be reset and run
// again for as long as its connection lives. Errors have kind Sqlite and the
// connection's error text (sqlite3_errmsg), without context; kind
// DamagedDatabase where SQLite finds the file malformed or not a database.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace drive_core::sqlite {

// The connection's current error text as an Error of kind Sqlite, or of
// kind DamagedDatabase for SQLITE_CORRUPT and SQLITE_NOTADB.
Error sqlite_error(sqlite3* db);

// Sees every error that SQLite gives a statement or exec_sql() run with it
// (the offline cache watches its connection for damage this way). Called
// on the thread that ran the statement, while that thread holds the
// connection; it must not use the connection itself.
class ErrorWatch {
 public:
  virtual void saw(const Error& error) = 0;

 protected:
  ~ErrorWatch() = default;
};

// Runs one or more statements that return no rows.
Result<void> exec_sql(sqlite3* db, const char* sql, ErrorWatch* watch = nullptr);

class Statement {
 public:
  // `watch`, when given, outlives the statement.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql, ErrorWatch* watch = nullptr);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // How a bound text is held: copied by SQLite, or borrowed, in which case
  // the caller keeps it alive and unchanged until reset() or the statement's
  // end. reset() clears every parameter, so nothing borrowed is read after.
  // Borrowing saves a copy per text where many rows are written in a row.
  enum class Text { Copied, Borrowed };

  // Parameters are numbered from 1.
  Result<void> bind_text(int index, std::string_view text, Text held = Text::Copied);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& text, Text held = Text::Copied);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, for statements that return no rows.
  Result<void> run();
  // Makes the statement ready to run again and clears its parameters.
  void reset();

  bool column_is_null(int column) const;
  // The column's value when its storage class is TEXT; any other class
  // (NULL, INTEGER, REAL, BLOB) is an error.
  Result<std::string> column_text(int column) const;
  // The same without a copy: valid until the next step, reset or column
  // call on this statement.
  Result<std::string_view> column_text_view(int column) const;
  // The column's value when its storage class is INTEGER; any other class
  // (REAL and TEXT included) is an error.
  Result<std::int64_t> column_int64(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, ErrorWatch* watch) : db_(db), stmt_(stmt), watch_(watch) {}
  Result<void> check_bind(int rc);
  // The connection's error, shown to the watch.
  Error failed() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  ErrorWatch* watch_;
};

}  // namespace drive_core::sqlite
