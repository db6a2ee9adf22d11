/*
 * Turns sqlserver cells into the connector's own Cell values, one at a time or a row at a time.
 */
#include "connectors/cells.hpp"

namespace drive_core::connectors {

Cell cell_of(const sqlserver::Cell& cell) {
  using Type = sqlserver::ColumnType;
  // NULL is checked before the type, so a NULL of any column type becomes Null; all four integer
  // widths give the integer alternative.
  if (cell.is_null()) return Null{};
  switch (cell.type()) {
    case Type::Text: return *cell.text();
    case Type::Float64: return *cell.float64();
    case Type::Bit: return *cell.bit();
    case Type::TinyInt:
    case Type::SmallInt:
    case Type::Int:
    case Type::BigInt: return *cell.integer();
    default: return Unsupported{};
  }
}

void cells_of(const sqlserver::Row& row, std::vector<Cell>& cells) {
  cells.clear();
  cells.reserve(row.size());
  for (const sqlserver::Cell& cell : row) cells.push_back(cell_of(cell));
}

const std::string* text_cell(const sqlserver::Cell& cell) {
  if (cell.is_null() || cell.type() != sqlserver::ColumnType::Text) return nullptr;
  return cell.text();
}

}  // namespace drive_core::connectors
