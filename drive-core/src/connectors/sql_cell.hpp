#pragma once
// One cell of a SQL Server result row, as the connectors read it.
//
// The connectors take only a few column types at face value (text, 64-bit
// float, bit and the integer types of a look-up key); every other type is
// kept as Unsupported so that the record rules can tell "NULL" from "a value
// of a type we do not convert". Plain values.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace drive_core::connectors {

// SQL NULL, of any column type.
struct Null {
  bool operator==(const Null&) const = default;
};
// A non-NULL value of a type the connectors do not convert (decimal,
// single-precision float, dates and times, GUIDs, byte strings).
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};

// text: a character column (char, varchar, nchar, nvarchar, text), as UTF-8.
// double: a 64-bit float column. bool: a bit column. int64_t: int, smallint,
// bigint or tinyint.
using Cell = std::variant<Null, std::string, double, bool, std::int64_t, Unsupported>;

// One result row, its cells in select-list order.
using Row = std::span<const Cell>;

// The cell at a zero-based position, or nullptr when the row is shorter.
inline const Cell* cell_at(Row row, std::size_t index) { return index < row.size() ? &row[index] : nullptr; }

}  // namespace drive_core::connectors
