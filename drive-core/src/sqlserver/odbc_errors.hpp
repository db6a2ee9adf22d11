#pragma once
// Turns the driver's diagnostic records into the client's error texts.
// Pure; thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace drive_core::sqlserver {

// How the driver's texts for a failed network step begin; the client's own
// look-up and connect failures begin the same way.
inline constexpr std::string_view kIoPrefix = "An error occurred during the attempt of performing I/O: ";

// One diagnostic record of an ODBC handle, with the server's fields when
// the record came from the server.
struct DiagRecord {
  std::string sqlstate{};
  std::int32_t native = 0;  // the server's error number
  std::string message{};    // with the driver's "[vendor][component]" prefixes
  std::optional<std::int32_t> server_state{};
  std::optional<std::int32_t> server_class{};
  std::string server_name{};
  std::string procedure{};
  std::optional<std::int32_t> line{};
};

// The message without its leading "[...]" prefixes.
std::string bare_message(const std::string& message);

// True when the record is the driver's time-out (SQLSTATE HYT00 or HYT01).
bool is_timeout(const DiagRecord& record);

// "Token error: '{message}' on server {server} executing {procedure} on line
// {line} (code: {number}, state: {state}, class: {class})". The driver
// manager passes on the server's message and number but not always its
// other fields: a missing server name is the host that was asked, a
// missing number "?".
std::string token_error_text(const DiagRecord& record, std::string_view host);

// The error of a failed sign-in, under "sign in to the database": the
// handshake time-out, the server's refusal (the first server record), or
// "Protocol error: {message}".
Error sign_in_error(const std::vector<DiagRecord>& records, std::chrono::milliseconds handshake_timeout,
                    std::string_view host);

// The error of a statement or of reading its rows: the command time-out
// text, the server's error, or "Protocol error: {message}".
Error statement_error(const std::vector<DiagRecord>& records, std::chrono::milliseconds command_timeout,
                      std::string_view host);

// "the server did not send the next part of the command result within {}:
// the connection is out of step and must be dropped".
Error command_timeout_error(std::chrono::milliseconds command_timeout);

// "30s", "1.5s".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace drive_core::sqlserver
