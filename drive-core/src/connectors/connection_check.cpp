/*
 * Picks the connection text, connects under the given time-outs, runs the count query and turns
 * the first cell of its first row into the settings page's answer; each step's error returns at
 * once through the DRIVE_TRY macros.
 */
#include "connectors/connection_check.hpp"

#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core::connectors {

Result<std::string> check_slab_connection(std::string_view connection, std::string_view default_connection,
                                          std::string_view count_query, std::string_view label,
                                          const sqlserver::Timeouts& timeouts) {
  std::string_view chosen = trim_white_space(connection);
  if (chosen.empty()) chosen = default_connection;
  DRIVE_TRY_DECLARE(std::unique_ptr<sqlserver::Connection> sql, sqlserver::connect_sql_server(chosen, timeouts));
  DRIVE_TRY_DECLARE(auto rows, sql->query(count_query));
  sqlserver::Row row;
  DRIVE_TRY_DECLARE(bool more, rows.next(row));
  if (!more) return fail("{} returned no count", label);
  // A cell whose integer() holds no value, such as NULL, counts 0 through value_or.
  const std::int64_t count = row.empty() ? 0 : row[0].integer().value_or(0);
  return fmt::format("Connected: {} slabs in {}.", count, label);
}

}  // namespace drive_core::connectors
