#pragma once
// The insides of Connection and RowStream, shared by client.cpp and
// connect.cpp only.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sqlserver/client.hpp"
#include "sqlserver/odbc.hpp"

namespace drive_core::sqlserver {

struct Connection::Impl {
  odbc::Handle dbc;
  Timeouts timeouts;
  std::string host;  // as the connection string names it, for error texts
  // Set after a time-out or a broken read: the server and the driver are
  // out of step, so every later query fails at once.
  bool broken = false;
};

struct RowStream::Impl {
  Connection::Impl* connection = nullptr;
  odbc::Handle stmt;
  std::vector<Column> columns;
  bool done = false;
};

}  // namespace drive_core::sqlserver
