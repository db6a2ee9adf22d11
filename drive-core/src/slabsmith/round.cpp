/*
 * Runs one round of the SlabSmith connector and turns its counts into the status text, and runs
 * the settings page's connection check against the non-template slab count.
 */
#include "slabsmith/round.hpp"

#include "config.hpp"
#include "connectors/connection_check.hpp"
#include "connectors/line_api.hpp"
#include "slabsmith/column_map.hpp"
#include "slabsmith/connector.hpp"
#include "slabsmith/counts.hpp"

namespace drive_core::slabsmith {

Result<std::string> run_slabsmith_round(std::string_view api_base_url, std::string api_token, std::string company_id,
                                        std::string connection, std::string_view storage, std::string_view time,
                                        const ConnectorWorld& world) {
  SlabSmithConnector connector(api_base_url, std::move(api_token), std::move(company_id), std::move(connection),
                               storage, world);
  // A failed sync returns the connector's error as it stands, with no status text.
  DRIVE_TRY_DECLARE(SlabSyncCounts counts, connector.sync());
  return slabsmith_status_text(time, counts);
}

Result<std::string> test_slabsmith(std::string_view connection) {
  // The check gets the default connection to use when the given one is blank, the slab count query
  // and the label for its answer, with default SQL Server timeouts.
  return connectors::check_slab_connection(connection, default_slabsmith_connection(), kSlabCountQuery,
                                           connectors::kSlabSmithLabel, sqlserver::Timeouts{});
}

}  // namespace drive_core::slabsmith
