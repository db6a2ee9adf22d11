#pragma once
// A row of the SlabSmith page statement as the flat slab record the service
// receives. Pure; thread-safe.

#include "connectors/flat_record.hpp"
#include "connectors/sql_cell.hpp"

namespace drive_core::slabsmith {

// The record of one page row whose cells are in column-map order: all 27
// keys by the shared value rules (connectors/record_cells.hpp), a missing
// cell giving null; "slab_id" and "parent_slab_id" with their ASCII letters
// lower-cased. Never fails.
connectors::FlatRecord slab_row_to_json(connectors::Row row);

}  // namespace drive_core::slabsmith
