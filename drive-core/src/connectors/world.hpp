#pragma once
// What a connector touches of the world besides its settings and
// credentials: the one injected world of the three connectors. The shell
// fills it from its environment; tests point it at temporary folders, the
// fake service's certificate, short bounds and fixed clocks. Plain values,
// copied into each connector.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"
#include "sqlserver/client.hpp"

namespace drive_core::connectors {

struct ConnectorWorld {
  // Where the state files live (all three) and where LT3Raptor is looked
  // for (Paths::packages_root).
  Paths paths = Paths::from_environment();
  // Extra certificate authorities for the connector's HTTP client.
  std::optional<std::filesystem::path> ca_file{};
  // SQL Server connect and query bounds (the slab connectors).
  sqlserver::Timeouts sql_timeouts{};
  // LT3Raptor: accepts the API base URL before the token is sent to it and
  // answers the URL to send to (normalised); its error ends the run.
  // Required for an LT3Raptor run.
  std::function<Result<std::string>(std::string_view base_url)> check_api_url{};
  // LT3Raptor: Unix time in whole seconds, for the first cursor; the
  // system clock when unset.
  std::function<std::int64_t()> unix_now{};
};

}  // namespace drive_core::connectors
