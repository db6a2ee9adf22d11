#pragma once
// The value rules the slab connectors share for one cell of their records.
// Pure; thread-safe.

#include "connectors/flat_record.hpp"
#include "connectors/sql_cell.hpp"

namespace drive_core::connectors {

// A text, trimmed of Unicode white space, or null when nothing is left; a
// finite 64-bit float, else null; a bit as true or false; null for NULL and
// for every other column type (and for a missing cell, nullptr).
JsonScalar cell_to_json(const Cell* cell);

}  // namespace drive_core::connectors
