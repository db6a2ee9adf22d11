#pragma once
// The connectors' view of the SQL Server client's rows: each cell reduced to
// the few kinds the record rules tell apart (sql_cell.hpp). Pure.

#include <string>
#include <vector>

#include "connectors/sql_cell.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::connectors {

// Text, float (64-bit only), bit and the four integer types keep their
// values; NULL of any type is Null; every other type is Unsupported.
Cell cell_of(const sqlserver::Cell& cell);

// Replaces `cells` with the row's cells (keeps its storage between rows).
void cells_of(const sqlserver::Row& row, std::vector<Cell>& cells);

// The cell's text when it is a non-NULL character value; else nullptr.
const std::string* text_cell(const sqlserver::Cell& cell);

}  // namespace drive_core::connectors
