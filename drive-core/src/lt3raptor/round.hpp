#pragma once
// The job connector on the shared connector schedule (connectors/
// schedule.hpp), and the body of its connection test. The schedule decides
// when a round runs, reads the credentials, logs a failed run and writes the
// status text; what differs for LT3Raptor is here: no settings key, and a
// missing database is a finished run with its own text.
//
// Blocking: run on a thread that may block, such as a task of the runtime.

#include <string>
#include <string_view>

#include "connectors/schedule.hpp"
#include "error.hpp"
#include "lt3raptor/connector.hpp"

namespace drive_core::lt3raptor {

// One run started at `time` ("%H:%M"): finds the database and syncs it.
// Answers the status text of the run ("not installed", "up to date" or
// "synced"), or the run's error; the caller logs and shows the error.
Result<std::string> run_lt3raptor_round(std::string_view api_base_url, std::string api_token,
                                        std::string company_id, std::string_view time,
                                        const ConnectorEnvironment& environment);

// The loop's part of the schedule: named "LT3Raptor", switched by
// lt3raptor_enabled, without a settings key, running run_lt3raptor_round
// with the settings copy's api_base_url. `environment.check_api_url` must
// be the program's API URL check.
connectors::ConnectorLoop lt3raptor_connector_loop(ConnectorEnvironment environment);

// The status text of a finished sync started at `time`.
std::string lt3raptor_status_text(std::string_view time, const JobSyncCounts& counts);

// The connection test: "Connected: {n} jobs in LT3Raptor.", or the not-found
// text, or the error's whole chain. Reads no credentials, sends nothing and
// writes no state.
inline constexpr std::string_view kNotFoundForTest =
    "LT3Raptor was not found for this Windows user. Open LT3Raptor once on this computer, then try again.";
Result<std::string> test_lt3raptor(const Paths& paths);

}  // namespace drive_core::lt3raptor
