/*
 * Picks the status line from a run's counts: a run that read no job reports up to date, and any
 * other reports its totals.
 */
#include "lt3raptor/counts.hpp"

#include "connectors/status_texts.hpp"

namespace drive_core::lt3raptor {

std::string lt3raptor_status_text(std::string_view time, const JobSyncCounts& counts) {
  if (counts.jobs_read == 0) return connectors::up_to_date_text(time);
  return connectors::jobs_synced_text(time, counts.jobs_read, counts.linked, counts.files_sent, counts.photos_missing);
}

}  // namespace drive_core::lt3raptor
