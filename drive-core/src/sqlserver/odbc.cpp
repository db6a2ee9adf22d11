/*
 * Wraps the ODBC calls for the process-wide environment and for reading a handle's diagnostics
 * into DiagRecord values. environment() allocates the ODBC 3 environment once under std::call_once
 * and keeps it for the process. diagnostics() walks a handle's records from 1 upward, copying the
 * standard fields, then asks for the server's fields through int_field and text_field. Those
 * helpers turn a refused lookup into an empty value, so a driver lacking a field still yields a
 * record.
 */
#include "sqlserver/odbc.hpp"

#include <array>
#include <mutex>

namespace drive_core::sqlserver::odbc {
namespace {

// The server's fields of a diagnostic record, as SQL Server drivers name
// them (sqlncli's header; FreeTDS answers them too).
constexpr SQLSMALLINT kDiagMessageState = -1150;
constexpr SQLSMALLINT kDiagSeverity = -1151;
constexpr SQLSMALLINT kDiagServerName = -1152;
constexpr SQLSMALLINT kDiagProcedureName = -1153;
constexpr SQLSMALLINT kDiagLineNumber = -1154;

// Returns none when the driver refuses the field, so an absent field stays distinct from a zero.
std::optional<std::int32_t> int_field(const Handle& handle, SQLSMALLINT record, SQLSMALLINT field) {
  SQLINTEGER value = 0;
  if (!ok(SQLGetDiagField(handle.type(), handle.get(), record, field, &value, SQL_IS_INTEGER, nullptr))) {
    return std::nullopt;
  }
  return value;
}

std::string text_field(const Handle& handle, SQLSMALLINT record, SQLSMALLINT field) {
  std::array<SQLCHAR, 512> buffer{};
  SQLSMALLINT length = 0;
  if (!ok(SQLGetDiagField(handle.type(), handle.get(), record, field, buffer.data(),
                          static_cast<SQLSMALLINT>(buffer.size()), &length))) {
    return {};
  }
  // The length reported can exceed the buffer when the text was cut, and it may be negative.
  // Clamping to size - 1 keeps the copy inside the buffer and off the terminator. Example: a
  // reported 600 copies 511 bytes.
  const std::size_t size =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), buffer.size() - 1);
  return std::string(reinterpret_cast<const char*>(buffer.data()), size);
}

}  // namespace

SQLHENV environment() {
  // The handle is static, so every caller shares the one environment.
  static SQLHENV env = SQL_NULL_HENV;
  static std::once_flag once;
  std::call_once(once, [] {
    SQLHENV made = SQL_NULL_HENV;
    // On failure env stays SQL_NULL_HENV, and because call_once does not run again after a normal
    // return, every later call returns null too.
    if (!ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made))) return;
    // The ODBC version is set before the handle is published. A handle that refuses the version is
    // freed rather than handed out.
    if (!ok(SQLSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, made);
      return;
    }
    env = made;  // lives as long as the process
  });
  return env;
}

std::vector<DiagRecord> diagnostics(const Handle& handle) {
  std::vector<DiagRecord> records;
  // A null handle yields no records and makes no ODBC call.
  if (!handle) return records;
  // Records are numbered from 1. The loop stops at the first record not returned and reads at most
  // 63.
  for (SQLSMALLINT i = 1; i < 64; ++i) {
    // Holds five SQLSTATE characters plus a terminator, read back below as a C string.
    std::array<SQLCHAR, 6> state{};
    SQLINTEGER native = 0;
    std::array<SQLCHAR, 2048> message{};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(handle.type(), handle.get(), i, state.data(), &native, message.data(),
                                       static_cast<SQLSMALLINT>(message.size()), &length);
    if (!ok(rc)) break;
    DiagRecord record;
    record.sqlstate = reinterpret_cast<const char*>(state.data());
    record.native = native;
    // Clamped for the same reason as in text_field.
    record.message.assign(
        reinterpret_cast<const char*>(message.data()),
        std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), message.size() - 1));
    record.server_state = int_field(handle, i, kDiagMessageState);
    record.server_class = int_field(handle, i, kDiagSeverity);
    record.line = int_field(handle, i, kDiagLineNumber);
    record.server_name = text_field(handle, i, kDiagServerName);
    record.procedure = text_field(handle, i, kDiagProcedureName);
    // An error of the server always has a class of 11 or more; a class of 0
    // means the driver manager kept none of these fields.
    if (record.server_class.value_or(0) == 0) {
      // Clearing all three keeps token_error_text from showing a class or line of 0 as if the
      // server had sent it. The text fields are kept as read.
      record.server_state.reset();
      record.server_class.reset();
      record.line.reset();
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace drive_core::sqlserver::odbc
