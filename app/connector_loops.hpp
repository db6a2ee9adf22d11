#pragma once
// The SlabSmith and Slab Inventory connectors in the shell: their loops on
// the shared connector schedule and their connection-test commands.
//
// Each loop runs for the life of the program on a thread of the runtime,
// reads the state through AppState's locks one field at a time, runs the
// connector on a copy of the settings, and writes its status text before it
// publishes the status. The bearer token goes only to an API base URL that
// passes validate_api_url; any other fails the run with that check's text.

#include <stop_token>

#include "app.hpp"
#include "commands.hpp"
#include "connectors/schedule.hpp"

namespace corvane {

// What the two loops run on the schedule: their switch and settings key,
// and one run that answers the success text or the run's error.
drive_core::connectors::ConnectorLoop slabsmith_connector_loop(const AppHandle& app);
drive_core::connectors::ConnectorLoop taglio_connector_loop(const AppHandle& app);

// The loop tasks the setup step starts (registry.cpp).
void slabsmith_sync_loop(const AppHandle& app, std::stop_token stop);
void taglio_sync_loop(const AppHandle& app, std::stop_token stop);

// test_slabsmith and test_taglio, argument "connection"; they answer a text
// or the error's whole chain, and store nothing.
void register_slab_connector_commands(CommandTable& table);

}  // namespace corvane
