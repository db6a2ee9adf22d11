#pragma once
// The statement steps the offline cache's tables share: a column of texts, a
// stored JSON text read, and the LIKE pattern of a folder's subtree. The
// connection's own steps (statements, transactions) are cache/connection.hpp.
//
// Each takes the statement it works on; the caller holds the connection's
// lock over them. Errors are SQLite's (kind Sqlite) or JSON's (kind Json),
// without context.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "sqlite/statement.hpp"

namespace drive_core::cache {

using sqlite::Statement;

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

// The row of one stored content: ?1 its path, ?2 its etag (NULL for none).
inline constexpr std::string_view kRecordContent = "INSERT OR REPLACE INTO cached_files (path, etag) VALUES (?1, ?2)";

}  // namespace drive_core::cache
