#pragma once
// What a round of the job connector does, and the body of its connection
// test. The shell puts the round on the shared connector schedule
// (connectors/schedule.hpp, app/connector_loops.cpp), which decides when a
// round runs, reads the credentials, logs a failed run and writes the status
// text; what differs for LT3Raptor is here: a missing database is a
// finished run with its own text.
//
// Blocking: run on a thread that may block, such as a task of the runtime.

#include <string>
#include <string_view>

#include "connectors/world.hpp"
#include "error.hpp"
#include "paths.hpp"

namespace drive_core::lt3raptor {

using connectors::ConnectorWorld;
using connectors::UnixSeconds;

// One run started at `time` ("%H:%M"): finds the database and syncs it.
// `base_url` is the shell's check of the API base URL, made once per run
// for every connector: the URL the token may go to, or the check's refusal,
// which fails a run that found the database (a round that finds none sends
// nothing and needs no URL). world.paths also tells where LT3Raptor is
// looked for (Paths::packages_root). Answers the status text of the run
// ("not installed", "up to date" or "synced"), or the run's error; the
// caller logs and shows the error.
Result<std::string> run_lt3raptor_round(const Result<std::string>& base_url, std::string api_token,
                                        std::string company_id, std::string_view time, const ConnectorWorld& world,
                                        UnixSeconds unix_now = {});

// The connection test: "Connected: {n} jobs in LT3Raptor.", or the not-found
// text, or the error's whole chain. Reads no credentials, sends nothing and
// writes no state.
inline constexpr std::string_view kNotFoundForTest =
    "LT3Raptor was not found for this Windows user. Open LT3Raptor once on this computer, then try again.";
Result<std::string> test_lt3raptor(const Paths& paths);

}  // namespace drive_core::lt3raptor
