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
