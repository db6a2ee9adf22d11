#pragma once
// What a round of the SlabSmith connector does, and the body of its
// connection test. The shell puts the round on the shared connector schedule
// (connectors/schedule.hpp, app/connector_loops.cpp), which decides when a
// round runs, reads the credentials, logs a failed run and writes the status
// text this answers. The connector itself (slabsmith/connector.hpp) stays
// behind this header, so the shell compiles against no part of a run.
//
// Blocking: run on a thread that may block, such as a task of the runtime.

#include <string>
#include <string_view>

#include "connectors/world.hpp"
#include "error.hpp"

namespace drive_core::slabsmith {

using connectors::ConnectorWorld;

// One run started at `time` ("%H:%M") against the base URL the shell
// checked, with the "connection" and "storage" settings as they stand.
// Answers the status text of the run ("synced" with its counts), or the
// run's error as the connector gives it.
Result<std::string> run_slabsmith_round(std::string_view api_base_url, std::string api_token, std::string company_id,
                                        std::string connection, std::string_view storage, std::string_view time,
                                        const ConnectorWorld& world);

// The connection test of the settings page (connectors/connection_check.hpp)
// counting the non-template slabs: "Connected: {} slabs in SlabSmith.". A
// blank connection string tests the default one.
Result<std::string> test_slabsmith(std::string_view connection);

}  // namespace drive_core::slabsmith
