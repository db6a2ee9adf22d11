#pragma once
// The statement steps the offline cache's tables share: a kept statement
// prepared on first use and reset after each read, the commit that never
// leaves a transaction open, a column of texts, a stored JSON text read,
// and the LIKE pattern of a folder's subtree.
//
// Each takes the connection or statement it works on; the caller holds the
// store's lock over them (see cache/store.hpp). Errors are SQLite's (kind
// Sqlite) or JSON's (kind Json), without context.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "sqlite/statement.hpp"

struct sqlite3;

namespace drive_core::cache {

// Statements of the store live under the store's lock (see CacheStore).
using sqlite::exec_sql;
using sqlite::sqlite_error;
using sqlite::Statement;

// Resets a kept statement when its read ends, however it ends.
struct ResetOnExit {
  Statement& stmt;
  ~ResetOnExit() { stmt.reset(); }
};

// The kept statement of `slot`, prepared on `db` on first use.
Result<Statement*> keep_prepared(sqlite3* db, std::optional<Statement>& slot, std::string_view sql);

// Commits the open transaction, if SQLite has not already rolled it back
// after a failed statement. A failed COMMIT is rolled back so that the
// connection never stays inside a transaction.
Result<void> commit(sqlite3* db);
// Rolls the open transaction back, if SQLite has not already; errors ignored.
void roll_back(sqlite3* db);

// Runs `write` in one write transaction: everything it wrote is kept, or,
// when it or the commit fails, nothing. One commit flushes once, where a
// commit per row would flush for every row while the store's lock is held.
template <typename Write>
auto in_one_transaction(sqlite3* db, Write&& write) -> decltype(write()) {
  // IMMEDIATE takes the write lock up front, waiting through the busy
  // time-out, instead of failing later on a lock upgrade.
  DRIVE_TRY(exec_sql(db, "BEGIN IMMEDIATE"));
  auto written = write();
  if (!written) {
    roll_back(db);
    return written;
  }
  DRIVE_TRY(commit(db));
  return written;
}

// Runs a statement that selects one text column and collects the texts; a
// value that is not text fails.
Result<std::vector<std::string>> select_texts(Statement& stmt);

// One stored JSON text as a value; kind Json when it is not one.
Result<nlohmann::json> parse_json(std::string_view text);

// (E, L) for "path = ?1 OR path LIKE ?2 ESCAPE '\'": E = path, L = path with
// "\" "%" "_" escaped by "\", then "/%".
std::pair<std::string, std::string> like_prefix_pattern(std::string_view path);

// The paths of the stored contents in a subtree, bound to like_prefix_pattern()'s
// (E, L). In SQL text '\' is one backslash: SQL string literals have no escapes.
inline constexpr std::string_view kSelectSubtreeContents =
    "SELECT path FROM cached_files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'";

}  // namespace drive_core::cache
