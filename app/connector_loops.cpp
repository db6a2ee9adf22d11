#include "slab_connectors.hpp"

#include <fmt/format.h>

#include "api_url.hpp"
#include "connectors/schedule.hpp"
#include "slabsmith/connector.hpp"
#include "taglio/connector.hpp"

namespace corvane {
namespace {

namespace connectors = drive_core::connectors;

drive_core::slabsmith::ConnectorWorld connector_world(const App& app) {
  return {.paths = app.env().paths, .ca_file = app.env().http.ca_file, .sql_timeouts = {}};
}

// The base URL the token may go to, or the check's refusal as the run's error.
drive_core::Result<std::string> checked_base_url(const App& app, const drive_core::AppConfig& settings) {
  auto checked = validate_api_url(settings.api_base_url, app.env().official_api_base_url);
  if (!checked) return drive_core::fail(drive_core::Error(checked.error()));
  return *checked;
}

template <typename StatusField>
connectors::LoopWorld make_world(const AppHandle& app, std::stop_token stop, StatusField status_field) {
  connectors::LoopWorld world;
  world.logged_in = [app] { return app->state().logged_in.get(); };
  world.settings = [app] { return app->state().config.get(); };
  world.credentials = [app]() -> std::optional<connectors::LineCredentials> {
    auto token = app->env().credentials->read_api_token();
    if (!token) return std::nullopt;
    auto company = app->env().credentials->read_company_id();
    if (!company) return std::nullopt;
    return connectors::LineCredentials{std::move(*token), std::move(*company)};
  };
  world.set_status = [app, status_field](std::string text) { (app->state().*status_field).set(std::move(text)); };
  world.publish = [app] { app->publish_status(); };
  world.sleep = [sleeper = app->env().sleeper, stop](std::chrono::seconds pause) { sleeper(pause, stop); };
  return world;
}

}  // namespace

connectors::ConnectorLoop slabsmith_connector_loop(const AppHandle& app) {
  connectors::ConnectorLoop loop;
  loop.name = "SlabSmith";
  loop.settings = [](const drive_core::AppConfig& settings) {
    return connectors::RoundSettings{
        settings.slabsmith_enabled,
        fmt::format("{}|{}", settings.slabsmith_connection, settings.slabsmith_storage)};
  };
  std::weak_ptr<App> weak = app;
  loop.run = [weak](const drive_core::AppConfig& settings, const connectors::LineCredentials& credentials,
                    std::string_view start_time) -> drive_core::Result<std::string> {
    AppHandle app = weak.lock();
    if (!app) return drive_core::fail("the program is ending");
    std::string base_url;
    DRIVE_TRY_ASSIGN(base_url, checked_base_url(*app, settings));
    drive_core::slabsmith::SlabSmithConnector connector(base_url, credentials.api_token, credentials.company_id,
                                                        settings.slabsmith_connection, settings.slabsmith_storage,
                                                        connector_world(*app));
    auto counts = connector.sync();
    if (!counts) return std::unexpected(std::move(counts.error()));
    return drive_core::slabsmith::slabsmith_status_text(start_time, *counts);
  };
  return loop;
}

void slabsmith_sync_loop(const AppHandle& app, std::stop_token stop) {
  connectors::run_connector_loop(slabsmith_connector_loop(app), make_world(app, stop, &AppState::slabsmith_status),
                                 stop);
}

connectors::ConnectorLoop taglio_connector_loop(const AppHandle& app) {
  connectors::ConnectorLoop loop;
  loop.name = "Slab Inventory";
  loop.settings = [](const drive_core::AppConfig& settings) {
    return connectors::RoundSettings{settings.taglio_enabled, settings.taglio_connection};
  };
  std::weak_ptr<App> weak = app;
  loop.run = [weak](const drive_core::AppConfig& settings, const connectors::LineCredentials& credentials,
                    std::string_view start_time) -> drive_core::Result<std::string> {
    AppHandle app = weak.lock();
    if (!app) return drive_core::fail("the program is ending");
    std::string base_url;
    DRIVE_TRY_ASSIGN(base_url, checked_base_url(*app, settings));
    drive_core::taglio::TaglioConnector connector(base_url, credentials.api_token, credentials.company_id,
                                                  settings.taglio_connection, connector_world(*app));
    auto counts = connector.sync();
    if (!counts) return std::unexpected(std::move(counts.error()));
    return drive_core::taglio::taglio_status_text(start_time, *counts);
  };
  return loop;
}

void taglio_sync_loop(const AppHandle& app, std::stop_token stop) {
  connectors::run_connector_loop(taglio_connector_loop(app), make_world(app, stop, &AppState::taglio_status), stop);
}

void register_slab_connector_commands(CommandTable& table) {
  auto text_or_chain = [](drive_core::Result<std::string> outcome) -> CommandResult {
    if (!outcome) return std::unexpected(outcome.error().chain());
    return *outcome;
  };
  table.add("test_slabsmith", RunsOn::Task, [text_or_chain](App&, const CommandArgs& args) -> CommandResult {
    auto connection = args.text("connection");
    if (!connection) return std::unexpected(connection.error());
    return text_or_chain(drive_core::slabsmith::test_slabsmith(*connection));
  });
  table.add("test_taglio", RunsOn::Task, [text_or_chain](App&, const CommandArgs& args) -> CommandResult {
    auto connection = args.text("connection");
    if (!connection) return std::unexpected(connection.error());
    return text_or_chain(drive_core::taglio::test_taglio(*connection));
  });
}

}  // namespace corvane
