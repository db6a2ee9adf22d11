#pragma once
// A row of the SlabSmith page statement as the flat slab record the service
// receives. Pure; thread-safe.

#include "slabsmith/flat_record.hpp"
#include "slabsmith/sql_cell.hpp"

namespace drive_core::slabsmith {

// The value rules shared by the slab connectors, for one cell: a text,
// trimmed of Unicode white space, or null when nothing is left; a finite
// 64-bit float, else null; a bit as true or false; null for NULL and for
// every other column type.
JsonScalar cell_to_json(const Cell* cell);

// The record of one page row whose cells are in column-map order: all 27
// keys, a missing cell giving null; "slab_id" and "parent_slab_id" with
// their ASCII letters lower-cased. Never fails.
FlatRecord slab_row_to_json(Row row);

}  // namespace drive_core::slabsmith
