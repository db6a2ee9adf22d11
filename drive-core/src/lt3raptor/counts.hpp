#pragma once
// The outcome of an LT3Raptor run and the one-line status text the window
// shows after a run that succeeded (the connector schedule writes the text
// of a failed one). Pure.

#include <cstdint>
#include <string>
#include <string_view>

namespace drive_core::lt3raptor {

struct JobSyncCounts {
  std::uint64_t jobs_read = 0;
  std::uint64_t linked = 0;  // ids in the replies' "matched" lists
  std::uint64_t files_sent = 0;
  std::uint64_t photos_missing = 0;  // of the linked jobs
};

// "Up to date · checked at {}" when no job was read, else "Synced at {}: {}
// jobs read, {} linked to a job here, {} files sent" and the missing-photos
// suffix (connectors/status_texts.hpp). `time` is the run's local start
// time as "%H:%M".
std::string lt3raptor_status_text(std::string_view time, const JobSyncCounts& counts);

}  // namespace drive_core::lt3raptor
