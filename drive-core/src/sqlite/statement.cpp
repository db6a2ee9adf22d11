/*
 * Wraps SQLite's C interface for the rest of the program. sqlite_error turns the connection's
 * current error into an Error, exec_sql runs plain SQL, and Statement owns one prepared
 * sqlite3_stmt. A Statement is made only by prepare, then bound, stepped or run, and reset to run
 * again; each column reader accepts only the storage class it names. Every failure that comes from
 * the connection passes through watched_error, so an ErrorWatch given to prepare or exec_sql sees
 * it before the caller does.
 */
#include "sqlite/statement.hpp"

#include <sqlite3.h>

#include <climits>

namespace drive_core::sqlite {
namespace {

// Names a storage class for the column type errors; SQLITE_TEXT is among the codes that fall to
// the default.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_BLOB: return "blob";
    case SQLITE_NULL: return "null";
    default: return "text";
  }
}

}  // namespace

Error sqlite_error(sqlite3* db) {
  // A damaged file is told apart by its kind: its owner may set it aside.
  const int code = sqlite3_errcode(db) & 0xff;
  // The low byte is the primary result code, so an extended code of the corrupt or not-a-database
  // family still counts as damaged.
  const bool damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  return Error(damaged ? ErrorKind::DamagedDatabase : ErrorKind::Sqlite, sqlite3_errmsg(db));
}

namespace {

Error watched_error(sqlite3* db, ErrorWatch* watch) {
  Error error = sqlite_error(db);
  if (watch != nullptr) watch->saw(error);
  return error;
}

}  // namespace

Result<void> exec_sql(sqlite3* db, const char* sql, ErrorWatch* watch) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(watched_error(db, watch));
  }
  return {};
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql, ErrorWatch* watch) {
  sqlite3_stmt* stmt = nullptr;
  // sqlite3_prepare_v2 takes the byte length as an int, so a longer text is refused here before
  // the cast; this error is not shown to the watch.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error(ErrorKind::Sqlite, "statement too long"));
  }
  // Passing the length means `sql` needs no terminating NUL; with a null tail pointer only the
  // first statement in the text is compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return std::unexpected(watched_error(db, watch));
  }
  return Statement(db, stmt, watch);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// Only the moved-to statement keeps the handle, so exactly one destructor finalises it; assignment
// is deleted, so a handle is never replaced.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), watch_(other.watch_) {
  other.stmt_ = nullptr;
}

Error Statement::failed() const { return watched_error(db_, watch_); }

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(failed());
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text, Text held) {
  // sqlite3_bind_text64 accepts lengths beyond INT_MAX and reports
  // SQLITE_TOOBIG itself.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(),
                                        held == Text::Borrowed ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& text, Text held) {
  return text ? bind_text(index, *text, held) : bind_null(index);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failed());
}

// Rows that a statement does return are stepped past and dropped; the first failing step ends the
// loop with its error.
Result<void> Statement::run() {
  for (;;) {
    DRIVE_TRY_DECLARE(auto row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings sets every parameter to NULL, so a borrowed text is never read after
  // reset.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::string> Statement::column_text(int column) const {
  // The class is checked first because sqlite3_column_text would otherwise convert an INTEGER or
  // REAL value to text and succeed.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        Error(ErrorKind::Sqlite, fmt::format("column {} holds {}, not text", column, storage_class_name(type))));
  }
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The byte count is taken after the text pointer so that it measures the UTF-8 form just
  // fetched.
  int bytes = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return std::unexpected(failed());  // out of memory
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

Result<std::string_view> Statement::column_text_view(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        Error(ErrorKind::Sqlite, fmt::format("column {} holds {}, not text", column, storage_class_name(type))));
  }
  // The blob form of a text is its bytes as stored, without the terminating
  // NUL that sqlite3_column_text may have to copy the value to add.
  const void* bytes = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  // An empty text may give a null blob pointer that is not a failure, so size 0 returns an empty
  // view before the null check.
  if (size == 0) return std::string_view();
  if (bytes == nullptr) return std::unexpected(failed());  // out of memory
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Result<std::int64_t> Statement::column_int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        Error(ErrorKind::Sqlite, fmt::format("column {} holds {}, not integer", column, storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

}  // namespace drive_core::sqlite
