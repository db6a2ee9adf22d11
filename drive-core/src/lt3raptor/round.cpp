#include "lt3raptor/round.hpp"

#include "log.hpp"
#include "lt3raptor/database.hpp"

namespace drive_core::lt3raptor {

std::string run_lt3raptor_round(std::string_view api_base_url, std::string api_token, std::string company_id,
                                std::string_view time, const ConnectorEnvironment& environment) {
  std::optional<std::filesystem::path> database = find_lt3raptor_database(environment.paths);
  if (!database) return status_not_installed(time);
  LT3RaptorConnector connector(api_base_url, std::move(api_token), std::move(company_id), std::move(*database),
                               environment);
  auto counts = connector.sync();
  if (!counts) {
    logger("zellow_drive_lib")->warn("LT3Raptor sync: {}", counts.error().chain());
    return status_after_failure(time, counts.error());
  }
  return status_after_sync(time, *counts);
}

Result<std::string> test_lt3raptor(const Paths& paths) {
  std::optional<std::filesystem::path> database = find_lt3raptor_database(paths);
  if (!database) return fail("{}", kNotFoundForTest);
  LT3RaptorConnector connector("", "", "", std::move(*database), ConnectorEnvironment{.paths = paths});
  auto jobs = connector.count_jobs();
  if (!jobs) return fail("{}", jobs.error().chain());
  return test_answer(*jobs);
}

}  // namespace drive_core::lt3raptor
