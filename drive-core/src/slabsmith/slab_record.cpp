/*
 * Turns one page row into the flat record the service receives, reading its cells in column-map
 * order and lower-casing the letters of the slab id keys.
 */
#include "slabsmith/slab_record.hpp"

#include "connectors/record_cells.hpp"
#include "slabsmith/column_map.hpp"

namespace drive_core::slabsmith {

using connectors::FlatRecord;
using connectors::JsonScalar;

FlatRecord slab_row_to_json(connectors::Row row) {
  FlatRecord record;
  std::size_t index = 0;
  for (const SlabColumn& column : slab_columns()) {
    // The index moves on with every column, so the n-th column reads the n-th cell.
    JsonScalar value = connectors::cell_to_json(connectors::cell_at(row, index++));
    // Matches both "slab_id" and "parent_slab_id"; only string values are changed, and only the
    // letters A to Z.
    if (column.key.ends_with("slab_id")) {
      if (auto* text = std::get_if<std::string>(&value)) {
        for (char& c : *text) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
    }
    record.set(column.key, std::move(value));
  }
  return record;
}

}  // namespace drive_core::slabsmith
