#pragma once
// The connectors' view of the SQL Server client's rows: each cell reduced to
// the few kinds the record rules tell apart (sql_cell.hpp). Pure, but for
// for_each_row(), which reads a result from the server (blocking).

#include <string>
#include <vector>

#include "connectors/sql_cell.hpp"
#include "error.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::connectors {

// Text, float (64-bit only), bit and the four integer types keep their
// values; NULL of any type is Null; every other type is Unsupported.
Cell cell_of(const sqlserver::Cell& cell);

// Replaces `cells` with the row's cells (keeps its storage between rows).
void cells_of(const sqlserver::Row& row, std::vector<Cell>& cells);

// Reads `rows` to their end and hands each row's cells to `each` (one
// vector, refilled for every row). The first error of the stream or of
// `each` ends the reading and is returned as it came.
template <typename Each>
Result<void> for_each_row(sqlserver::RowStream& rows, Each each) {
  sqlserver::Row row;
  std::vector<Cell> cells;
  while (true) {
    DRIVE_TRY_DECLARE(bool more, rows.next(row));
    if (!more) return {};
    cells_of(row, cells);
    DRIVE_TRY(each(cells));
  }
}

// The cell's text when it is a non-NULL character value; else nullptr.
const std::string* text_cell(const sqlserver::Cell& cell);

}  // namespace drive_core::connectors
