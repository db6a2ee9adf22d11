/*
 * Wires each of the three connector loops to the shared schedule. A ConnectorLoop holds the loop's
 * name, a function that pulls its switch and settings key from the configuration, and its run
 * body. The LoopWorld binds AppState, the credential store, the environment's clocks and a
 * stop-aware sleep. Every run body checks the base URL again when it starts, because the
 * configuration can change between runs. The test commands only call the connectors' test
 * functions and answer with text.
 */
#include "connector_loops.hpp"

#include <fmt/format.h>

#include "api_url.hpp"
#include "connectors/line_api.hpp"
#include "lt3raptor/round.hpp"
#include "publish.hpp"
#include "shown_error.hpp"
#include "slabsmith/round.hpp"
#include "taglio/round.hpp"

namespace corvane {
namespace {

namespace connectors = drive_core::connectors;

// The one check of the API base URL, made when each run of the three starts:
// the URL the token may go to, or the check's refusal, which fails the run
// before it sends anything.
drive_core::Result<std::string> checked_base_url(const ShellEnvironment& env, const drive_core::AppConfig& settings) {
  // The configured URL is checked on every call, so a change to the settings counts from the very
  // next run.
  return validate_api_url(settings.api_base_url, env.official_api_base_url);
}

// What every connector run touches of the environment.
connectors::ConnectorWorld connector_world(const ShellEnvironment& env) {
  // Only the paths and the CA file are handed to a connector run.
  return {.paths = env.paths, .ca_file = env.http.ca_file};
}

// AppState, the credential store, publish_status and the environment's
// clocks and sleeper, as the schedule sees them.
connectors::LoopWorld loop_world(const AppHandle& app, std::stop_token stop,
                                 Guarded<std::string> AppState::*status_field) {
  // Every hook reads AppState at the moment it is called, not when the world is built, so each run
  // sees the current sign-in and settings.
  connectors::LoopWorld world;
  world.logged_in = [app] { return app->state().logged_in.get(); };
  world.settings = [app] { return app->state().config.get(); };
  // The run gets credentials only when the token and the company id can both be read. If either is
  // missing, there are no credentials.
  world.credentials = [app]() -> std::optional<connectors::LineCredentials> {
    auto token = app->env().credentials->read_api_token();
    if (!token) return std::nullopt;
    auto company = app->env().credentials->read_company_id();
    if (!company) return std::nullopt;
    return connectors::LineCredentials{std::move(*token), std::move(*company)};
  };
  // The pointer-to-member picks which status field this loop writes, so the three loops share one
  // world builder.
  world.set_status = [app, status_field](std::string text) { (app->state().*status_field).set(std::move(text)); };
  world.publish = [app] { publish_status(*app); };
  world.now = app->env().monotonic_now;
  world.local_time = app->env().local_time_hhmm;
  // The sleep is bound to the loop's stop token, so a pause ends early when the runtime stops.
  world.sleep = [sleeper = app->env().sleeper, stop](std::chrono::seconds pause) { sleeper(pause, stop); };
  return world;
}

// The runs work on their own values; the environment outlives every loop.
connectors::ConnectorLoop slabsmith_loop(const ShellEnvironment& env) {
  connectors::ConnectorLoop loop;
  loop.name = std::string(connectors::kSlabSmithLabel);
  // Both settings go into one key joined by "|", so a change to either one gives a different key.
  // For example, "A" and "B" give "A|B".
  loop.settings = [](const drive_core::AppConfig& settings) {
    return connectors::RoundSettings{settings.slabsmith_enabled,
                                     fmt::format("{}|{}", settings.slabsmith_connection, settings.slabsmith_storage)};
  };
  // The environment is captured by reference; this relies on it outliving the loop.
  loop.run = [&env](const drive_core::AppConfig& settings, const connectors::LineCredentials& credentials,
                    std::string_view start_time) -> drive_core::Result<std::string> {
    // If the URL check fails, the run ends with the check's error before any request is made.
    DRIVE_TRY_DECLARE(std::string base_url, checked_base_url(env, settings));
    return drive_core::slabsmith::run_slabsmith_round(base_url, credentials.api_token, credentials.company_id,
                                                      settings.slabsmith_connection, settings.slabsmith_storage,
                                                      start_time, connector_world(env));
  };
  return loop;
}

connectors::ConnectorLoop taglio_loop(const ShellEnvironment& env) {
  connectors::ConnectorLoop loop;
  loop.name = std::string(connectors::kSlabInventoryLabel);
  loop.settings = [](const drive_core::AppConfig& settings) {
    // For this loop the connection setting alone is the key.
    return connectors::RoundSettings{settings.taglio_enabled, settings.taglio_connection};
  };
  loop.run = [&env](const drive_core::AppConfig& settings, const connectors::LineCredentials& credentials,
                    std::string_view start_time) -> drive_core::Result<std::string> {
    DRIVE_TRY_DECLARE(std::string base_url, checked_base_url(env, settings));
    return drive_core::taglio::run_taglio_round(base_url, credentials.api_token, credentials.company_id,
                                                settings.taglio_connection, start_time, connector_world(env));
  };
  return loop;
}

// No settings key: the switch alone, and a run every 300 s. The round
// looks for the database before it needs the checked URL.
connectors::ConnectorLoop lt3raptor_loop(const ShellEnvironment& env) {
  connectors::ConnectorLoop loop;
  loop.name = std::string(connectors::kLt3RaptorLabel);
  loop.settings = [](const drive_core::AppConfig& settings) {
    // With no key, only turning the switch on or off changes these settings.
    return connectors::RoundSettings{settings.lt3raptor_enabled};
  };
  loop.run = [&env](const drive_core::AppConfig& settings, const connectors::LineCredentials& credentials,
                    std::string_view start_time) {
    // The check's result is passed on unopened, so the round decides when a failed check matters.
    return drive_core::lt3raptor::run_lt3raptor_round(checked_base_url(env, settings), credentials.api_token,
                                                      credentials.company_id, start_time, connector_world(env),
                                                      env.clock);
  };
  return loop;
}

CommandResult text_or_chain(drive_core::Result<std::string> outcome) {
  // An error is answered with its whole chain of causes, not only its outermost message.
  if (!outcome) return drive_core::fail(whole_chain(outcome.error()));
  return *outcome;
}

}  // namespace

void slabsmith_sync_loop(const AppHandle& app, std::stop_token stop) {
  // Each loop writes its own status field in AppState, and each runs until the stop token fires.
  connectors::run_connector_loop(slabsmith_loop(app->env()), loop_world(app, stop, &AppState::slabsmith_status), stop);
}

void taglio_sync_loop(const AppHandle& app, std::stop_token stop) {
  connectors::run_connector_loop(taglio_loop(app->env()), loop_world(app, stop, &AppState::taglio_status), stop);
}

void lt3raptor_sync_loop(const AppHandle& app, std::stop_token stop) {
  connectors::run_connector_loop(lt3raptor_loop(app->env()), loop_world(app, stop, &AppState::lt3raptor_status), stop);
}

void register_connector_commands(CommandTable& table) {
  // The connection tests run as tasks because they block, and they answer text without saving any
  // settings.
  table.add("test_slabsmith", RunsOn::Task, [](App&, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto connection, args.text("connection"));
    return text_or_chain(drive_core::slabsmith::test_slabsmith(connection));
  });
  table.add("test_taglio", RunsOn::Task, [](App&, const CommandArgs& args) -> CommandResult {
    DRIVE_TRY_DECLARE(auto connection, args.text("connection"));
    return text_or_chain(drive_core::taglio::test_taglio(connection));
  });
  table.add("test_lt3raptor", RunsOn::Task, [](App& app, const CommandArgs&) -> CommandResult {
    // This test takes no arguments and looks in the environment's paths.
    return text_or_chain(drive_core::lt3raptor::test_lt3raptor(app.env().paths));
  });
}

}  // namespace corvane
