#pragma once
// The connection check behind the settings page's test buttons, shared by
// the two SQL Server connectors (SlabSmith and Slab Inventory): connect,
// count the slabs, say how many. Stores nothing.
//
// Blocks the calling thread for the connection and the query, each bounded
// by the time-outs; thread-safe (every call has its own connection).

#include <string>
#include <string_view>

#include "error.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::connectors {

// Connects with `connection` trimmed of white space, or with
// `default_connection` when that leaves it blank, runs `count_query` (its
// first row's first column is the count; an empty row or a NULL counts 0)
// and answers "Connected: {count} slabs in {label}.". Errors: the
// connection's chain, the client's error for the query or its row, and
// "{label} returned no count" when the query yields no row.
Result<std::string> check_slab_connection(std::string_view connection, std::string_view default_connection,
                                          std::string_view count_query, std::string_view label,
                                          const sqlserver::Timeouts& timeouts);

}  // namespace drive_core::connectors
