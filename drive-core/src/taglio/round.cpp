/*
 * Runs one Slab Inventory round by building a connector from the service address, token, company,
 * connection and world, syncing it, and turning the counts into a status text that carries the
 * given time; a connection can also be checked on its own.
 */
#include "taglio/round.hpp"

#include "config.hpp"
#include "connectors/connection_check.hpp"
#include "connectors/line_api.hpp"
#include "taglio/connector.hpp"
#include "taglio/counts.hpp"
#include "taglio/query.hpp"

namespace drive_core::taglio {

Result<std::string> run_taglio_round(std::string_view api_base_url, std::string api_token, std::string company_id,
                                     std::string connection, std::string_view time, const ConnectorWorld& world) {
  TaglioConnector connector(api_base_url, std::move(api_token), std::move(company_id), std::move(connection), world);
  DRIVE_TRY_DECLARE(InventorySyncCounts counts, connector.sync());
  return taglio_status_text(time, counts);
}

// Runs the slab count query over the given connection with the Slab Inventory label and default
// SQL Server timeouts, and passes the default Slab Inventory connection along as well.
Result<std::string> test_taglio(std::string_view connection) {
  return connectors::check_slab_connection(connection, default_taglio_connection(), kSlabCountQuery,
                                           connectors::kSlabInventoryLabel, sqlserver::Timeouts{});
}

}  // namespace drive_core::taglio
