/*
 * Ties the connector to a scheduled round and to the connection test. Both first look for the
 * LT3Raptor database, and a connector is only built once a database is found.
 */
#include "lt3raptor/round.hpp"

#include <fmt/format.h>

#include "connectors/status_texts.hpp"
#include "lt3raptor/connector.hpp"
#include "lt3raptor/database.hpp"

namespace drive_core::lt3raptor {

Result<std::string> run_lt3raptor_round(const Result<std::string>& base_url, std::string api_token,
                                        std::string company_id, std::string_view time, const ConnectorWorld& world,
                                        UnixSeconds unix_now) {
  std::optional<std::filesystem::path> database = find_lt3raptor_database(world.paths);
  // A missing database ends the run with its status text before the base URL is checked, so that
  // run needs no URL.
  if (!database) return connectors::lt3raptor_not_installed_text(time);
  if (!base_url) return fail(base_url.error());
  LT3RaptorConnector connector(*base_url, std::move(api_token), std::move(company_id), std::move(*database), world,
                               std::move(unix_now));
  DRIVE_TRY_DECLARE(JobSyncCounts counts, connector.sync());
  return lt3raptor_status_text(time, counts);
}

Result<std::string> test_lt3raptor(const Paths& paths) {
  std::optional<std::filesystem::path> database = find_lt3raptor_database(paths);
  if (!database) return fail("{}", kNotFoundForTest);
  // Empty URL, token and company are passed because the test only calls count_jobs.
  LT3RaptorConnector connector("", "", "", std::move(*database), ConnectorWorld{.paths = paths});
  auto jobs = connector.count_jobs();
  if (!jobs) return fail("{}", jobs.error().chain());
  return fmt::format("Connected: {} jobs in LT3Raptor.", *jobs);
}

}  // namespace drive_core::lt3raptor
