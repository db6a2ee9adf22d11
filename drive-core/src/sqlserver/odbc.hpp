#pragma once
// Thin RAII over the ODBC handles of unixODBC, for the SQL Server client's
// own sources only. A handle is freed with its owner; a statement handle
// must go before its connection handle, and a connection is disconnected
// before it is freed.

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <utility>
#include <vector>

#include "sqlserver/odbc_errors.hpp"

namespace drive_core::sqlserver::odbc {

class Handle {
 public:
  Handle() = default;
  Handle(SQLSMALLINT type, SQLHANDLE handle) : type_(type), handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept
      : type_(other.type_), handle_(std::exchange(other.handle_, SQLHANDLE{})), connected_(other.connected_) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      type_ = other.type_;
      handle_ = std::exchange(other.handle_, SQLHANDLE{});
      connected_ = other.connected_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }
  // Connection handles: disconnect before freeing.
  void mark_connected() { connected_ = true; }

  void reset() {
    if (handle_ == SQL_NULL_HANDLE) return;
    if (type_ == SQL_HANDLE_DBC && connected_) SQLDisconnect(handle_);
    SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
  }

 private:
  SQLSMALLINT type_ = 0;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
  bool connected_ = false;
};

// The process's one ODBC environment (ODBC 3), made on first use; null when
// the driver manager cannot make one.
SQLHENV environment();

// The diagnostic records of a handle, with the server's fields when the
// driver gives them.
std::vector<DiagRecord> diagnostics(const Handle& handle);

inline bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

}  // namespace drive_core::sqlserver::odbc
