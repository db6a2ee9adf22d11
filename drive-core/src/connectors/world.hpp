#pragma once
// What every connector run touches of the world besides its settings and
// credentials: where the state files live and whom the HTTP client trusts.
// The shell fills it from its environment; tests point it at temporary
// folders and the fake service's certificate. Plain values, copied into
// each connector. What only some runs need comes with their own
// constructors: the SQL Server bounds (the slab connectors), the clock of
// the first cursor (LT3Raptor).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "paths.hpp"

namespace drive_core::connectors {

struct ConnectorWorld {
  // Where the state files live.
  Paths paths = Paths::from_environment();
  // Extra certificate authorities for the connector's HTTP client.
  std::optional<std::filesystem::path> ca_file{};
};

// Unix time in whole seconds; the connectors that take one read the system
// clock when it is unset.
using UnixSeconds = std::function<std::int64_t()>;

}  // namespace drive_core::connectors
