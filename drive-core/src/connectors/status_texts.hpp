#pragma once
// The one-line status texts of the connector loops, which the page shows.
//
// How a connector uses it: its run function (see schedule.hpp) builds the
// success text from its counts and the run's start time ("%H:%M"); the
// schedule engine builds the failure text itself with failed_run_text. The
// slab connectors' own texts live beside their counts (slabsmith/counts.hpp,
// taglio/counts.hpp) and share the missing-photos suffix here. Pure; thread-safe. The dot in the texts that have one is
// U+00B7 MIDDLE DOT with a space on each side.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core::connectors {

// "Up to date · checked at {time}" (LT3Raptor, nothing read).
std::string up_to_date_text(std::string_view time);

// "Synced at {time}: {jobs_read} jobs read, {linked} linked to a job here,
// {files_sent} files sent", followed by ", {photos_missing} photos only in
// ZIZ Uvivo" when that is above 0 (LT3Raptor).
std::string jobs_synced_text(std::string_view time, std::uint64_t jobs_read, std::uint64_t linked,
                             std::uint64_t files_sent, std::uint64_t photos_missing);

// "LT3Raptor is not installed for this Windows user · checked at {time}".
std::string lt3raptor_not_installed_text(std::string_view time);

// ", {} without a photo" when some were missing, else "" (slab connectors).
std::string missing_photos_suffix(std::uint64_t photos_missing);

// ", {} photos refused because they are links" when a photo folder held
// links in place of photos, else "" (slab connectors).
std::string refused_photos_suffix(std::uint64_t photos_refused);

// "Last attempt at {time} failed: {chain}", the error with its whole chain,
// each message followed by ": " and its cause.
std::string failed_run_text(std::string_view time, const Error& error);

}  // namespace drive_core::connectors
