#pragma once
// A Slab Inventory slab: its record as the service receives it, its photo
// folder, its change marker, and the name tables that fill in category and
// color names. Pure functions; thread-safe.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "connectors/flat_record.hpp"
#include "connectors/photo_files.hpp"
#include "connectors/sql_cell.hpp"

namespace drive_core::taglio {

using connectors::Cell;
using connectors::FlatRecord;
using connectors::Row;

// One of the 22 record items of the slab statement: "{expression} AS [{alias}]".
struct SlabItem {
  std::string_view alias;
  std::string_view expression;
};
std::span<const SlabItem> slab_items();

// Cell position (zero-based) of the source photo's path, after the items.
inline constexpr std::size_t kPhotoFileCell = 22;

// Key text -> name, read from one name table.
using NameMap = std::unordered_map<std::string, std::string>;

// The key of a name-table cell: a non-NULL text trimmed (an empty text is a
// valid key), or an integer in decimal. None for NULL and other types.
std::optional<std::string> lookup_key_text(const Cell* cell);

// Adds the rows of a name table to the map: the key is the first column
// named like `key_column` (ASCII case ignored), the name the first non-NULL
// text of another column, trimmed; a row without a key or with an empty
// name adds nothing; later rows replace earlier names. Without a key column
// nothing is added.
void add_lookup_rows(NameMap& names, std::span<const std::string> column_names, std::span<const std::vector<Cell>> rows,
                     std::string_view key_column);

// The 22 members of a statement row by the shared value rules (trimmed text
// or null, finite float or null, bit, else null); nothing is lower-cased.
FlatRecord taglio_row_to_json(Row row);

struct SlabRecord {
  FlatRecord record;  // the 24 members; "code" is a text
  // The folder of the source photo; none when the row names none.
  std::optional<std::filesystem::path> photo_folder;
};

// The record of a statement row with "category" and "color" looked up by
// the exact "category_id" and "color_id" texts (null when not found), and
// its photo folder; none when the row has no text code.
std::optional<SlabRecord> taglio_row_to_record(const NameMap& categories, const NameMap& colors, Row row);

// Lower-case hex SHA-256 of the record's text form (flat_record.hpp).
std::string row_hash(const FlatRecord& record);

struct ChangedSlab {
  std::string hash;
  std::string text;  // the record's text form, which the hash covers and the sync sends
  SlabRecord slab;
};

// The slab with its hash unless `sent` holds its code with exactly that hash.
std::optional<ChangedSlab> filter_changed_slab(const std::unordered_map<std::string, std::string>& sent,
                                               SlabRecord slab);

// The first acceptable file of "{code}.JPG", "{code}_HD.JPG",
// "{code}_MIN.JPG" in the folder (connectors::find_photo_below: names
// case-sensitive here, links refused and noted); no photo when nothing fits
// or the code is not a plain file-name component.
connectors::PhotoSearch find_taglio_photo(const std::filesystem::path& folder, std::string_view code);

}  // namespace drive_core::taglio
