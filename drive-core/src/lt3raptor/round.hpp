#pragma once
// What the job connector does in one round of its background loop once the
// shared schedule has decided to run, and the body of its connection test.
// The schedule (rounds, the switch, the 300-second rule, credentials) and
// the application state stay with the shell. Blocking: run on a thread that
// may block, such as the runtime's blocking pool.

#include <string>
#include <string_view>

#include "error.hpp"
#include "lt3raptor/connector.hpp"

namespace drive_core::lt3raptor {

// Finds the database, runs the connector on it and returns the status text
// for a run started at `time` ("%H:%M"). A failed run also logs
// "LT3Raptor sync: {chain}" at WARN on target "zellow_drive_lib".
std::string run_lt3raptor_round(std::string_view api_base_url, std::string api_token, std::string company_id,
                                std::string_view time, const ConnectorEnvironment& environment);

// The connection test: "Connected: {n} jobs in LT3Raptor.", or the not-found
// text, or the error's whole chain. Reads no credentials, sends nothing and
// writes no state.
Result<std::string> test_lt3raptor(const Paths& paths);

}  // namespace drive_core::lt3raptor
