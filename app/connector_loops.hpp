#pragma once
// The three shop-data connectors in the shell (SlabSmith, Slab Inventory,
// LT3Raptor): their loops on the shared connector schedule
// (connectors/schedule.hpp) and their connection-test commands.
//
// Each loop runs for the life of the program as a task of the runtime. It
// waits with the environment's sleeper, reads the state through AppState's
// locks one field at a time, runs its connector on a copy of the settings
// with the credentials read for the run, and writes its status text before
// it publishes the status. The bearer token goes only to an API base URL
// that passes validate_api_url, checked here when each run starts and handed
// to the connector; any other fails the run with the check's text (an
// LT3Raptor round that finds no database sends nothing and says so). The
// loops take their monotonic and wall clocks from the environment, so tests
// drive them without waiting.

#include <stop_token>

#include "app.hpp"
#include "commands.hpp"
#include "connectors/schedule.hpp"

namespace corvane {

// The loop tasks the setup step starts (registry.cpp); each returns once
// the runtime stops.
void slabsmith_sync_loop(const AppHandle& app, std::stop_token stop);
void taglio_sync_loop(const AppHandle& app, std::stop_token stop);
void lt3raptor_sync_loop(const AppHandle& app, std::stop_token stop);

// test_slabsmith and test_taglio (argument "connection") and test_lt3raptor
// (none), run as tasks. They answer a text or the error's whole chain, and
// store nothing.
void register_connector_commands(CommandTable& table);

}  // namespace corvane
