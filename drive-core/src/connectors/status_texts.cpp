/*
 * Builds the connector loops' one-line status texts with fmt; each takes the start time already
 * formatted and inserts it unchanged.
 */
#include "connectors/status_texts.hpp"

#include <fmt/format.h>

namespace drive_core::connectors {

std::string up_to_date_text(std::string_view time) { return fmt::format("Up to date \u00b7 checked at {}", time); }

std::string jobs_synced_text(std::string_view time, std::uint64_t jobs_read, std::uint64_t linked,
                             std::uint64_t files_sent, std::uint64_t photos_missing) {
  std::string text = fmt::format("Synced at {}: {} jobs read, {} linked to a job here, {} files sent", time, jobs_read,
                                 linked, files_sent);
  // For example, 2 missing photos append ", 2 photos only in ZIZ Uvivo"; 0 appends nothing.
  if (photos_missing > 0) text += fmt::format(", {} photos only in ZIZ Uvivo", photos_missing);
  return text;
}

std::string lt3raptor_not_installed_text(std::string_view time) {
  return fmt::format("LT3Raptor is not installed for this Windows user \u00b7 checked at {}", time);
}

std::string missing_photos_suffix(std::uint64_t photos_missing) {
  // Returning "" for zero lets a caller append the suffix without a check: 3 gives ", 3 without a
  // photo".
  if (photos_missing == 0) return {};
  return fmt::format(", {} without a photo", photos_missing);
}

std::string refused_photos_suffix(std::uint64_t photos_refused) {
  if (photos_refused == 0) return {};
  return fmt::format(", {} photos refused because they are links", photos_refused);
}

std::string failed_run_text(std::string_view time, const Error& error) {
  // error.chain() supplies the whole cause chain, so the text names every layer.
  return fmt::format("Last attempt at {} failed: {}", time, error.chain());
}

}  // namespace drive_core::connectors
