/*
 * Turns a handle's diagnostic records into one Error for a failed sign-in or statement. Both
 * sign_in_error and statement_error test in the same order. A server record becomes a Token error
 * text; failing that, any driver time-out becomes a Timeout error; failing that, all records are
 * joined into a Protocol error. Messages pass through bare_message, so the driver's bracketed
 * prefixes are stripped. Only sign-in errors get the "sign in to the database" context.
 */
#include "sqlserver/odbc_errors.hpp"

#include <fmt/format.h>

namespace drive_core::sqlserver {
namespace {

// Records the server sent (login refused, statement refused) carry its
// error number; the driver's own records carry none.
const DiagRecord* first_server_record(const std::vector<DiagRecord>& records) {
  // This first pass wants a record tagged "[SQL Server]" with a positive number, so a server error
  // wins even when driver records precede it.
  for (const DiagRecord& record : records) {
    if (record.native > 0 && record.message.find("[SQL Server]") != std::string::npos) return &record;
  }
  for (const DiagRecord& record : records) {
    // When no record is tagged, a number strictly between 50 and 20000 is taken as the server's.
    // Example: native 100 qualifies, while 0 and 20000 do not.
    if (record.native > 50 && record.native < 20000) return &record;
  }
  return nullptr;
}

std::string protocol_error_text(const std::vector<DiagRecord>& records) {
  // An empty list still yields a message, so the caller never gets a blank error.
  if (records.empty()) return "Protocol error: the driver gave no reason";
  std::string text = "Protocol error: " + bare_message(records.front().message);
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::string next = bare_message(records[i].message);
    // The first message is kept even when empty, while later ones are skipped when bare-empty.
    // Example: "[a][b]x" then "[c]y" give "Protocol error: x; y".
    if (!next.empty()) text += "; " + next;
  }
  return text;
}

}  // namespace

std::string bare_message(const std::string& message) {
  std::size_t at = 0;
  // Strips leading bracket groups one after another and keeps any later in the text. Example:
  // "[v][c]Login failed" gives "Login failed".
  while (at < message.size() && message[at] == '[') {
    const std::size_t close = message.find(']', at);
    // An unclosed "[" stops the stripping, and the rest is returned with that bracket kept.
    if (close == std::string::npos) break;
    at = close + 1;
  }
  return message.substr(at);
}

bool is_timeout(const DiagRecord& record) { return record.sqlstate == "HYT00" || record.sqlstate == "HYT01"; }

std::string seconds_text(std::chrono::milliseconds duration) {
  // Whole seconds print without a fraction, so 30000 ms gives "30s". Otherwise the double form is
  // used, so 1500 ms gives "1.5s".
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}s", static_cast<double>(duration.count()) / 1000.0);
}

std::string token_error_text(const DiagRecord& record, std::string_view host) {
  auto number = [](const std::optional<std::int32_t>& value) {
    return value ? std::to_string(*value) : std::string("?");
  };
  // The host that was asked stands in for an empty server name. The procedure prints as given,
  // even when empty.
  return fmt::format("Token error: '{}' on server {} executing {} on line {} (code: {}, state: {}, class: {})",
                     bare_message(record.message), record.server_name.empty() ? host : record.server_name,
                     record.procedure, number(record.line), record.native, number(record.server_state),
                     number(record.server_class));
}

Error command_timeout_error(std::chrono::milliseconds command_timeout) {
  return Error(ErrorKind::Timeout, fmt::format("the server did not send the next part of the command result within {}: "
                                               "the connection is out of step and must be dropped",
                                               seconds_text(command_timeout)));
}

Error sign_in_error(const std::vector<DiagRecord>& records, std::chrono::milliseconds handshake_timeout,
                    std::string_view host) {
  // A server refusal wins over a time-out record in the same list.
  if (const DiagRecord* server = first_server_record(records)) {
    return Error(token_error_text(*server, host)).context("sign in to the database");
  }
  for (const DiagRecord& record : records) {
    if (is_timeout(record)) {
      // kIoPrefix makes this text begin like the driver's own network failures.
      return Error(ErrorKind::Timeout,
                   fmt::format("{}the connection handshake (prelogin, TLS negotiation and login) did not "
                               "complete within {}. The server accepted the TCP connection but did not "
                               "finish the handshake in time.",
                               kIoPrefix, seconds_text(handshake_timeout)))
          .context("sign in to the database");
    }
  }
  return Error(protocol_error_text(records)).context("sign in to the database");
}

Error statement_error(const std::vector<DiagRecord>& records, std::chrono::milliseconds command_timeout,
                      std::string_view host) {
  // Unlike sign-in, no context is added here. A time-out is reported through
  // command_timeout_error, whose text says the connection must be dropped.
  if (const DiagRecord* server = first_server_record(records)) return Error(token_error_text(*server, host));
  for (const DiagRecord& record : records) {
    if (is_timeout(record)) return command_timeout_error(command_timeout);
  }
  return Error(protocol_error_text(records));
}

}  // namespace drive_core::sqlserver
