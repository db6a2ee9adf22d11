#pragma once
// Which version of a file an online read serves: decided from what the
// offline cache holds of the file and the one stat of the path that the
// read asks the service for. choose_read() is the rule, pure;
// DriveEngine::read_file_content() (sync/operations.cpp) carries it out.
// Offline no stat is made: the stored content, if any, is served.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/records.hpp"
#include "error.hpp"

namespace drive_core::sync {

// What the service answered the read's stat.
enum class StatAnswer : std::uint8_t {
  File,    // an entry that is not a folder
  Folder,  // a folder's entry
  Gone,    // the service says the path does not exist (NotFound)
  Silent,  // no answer to go by: transport, time-out, a 5xx, any other failure
};

// The answer a stat's result is. Pure.
StatAnswer stat_answer(const Result<api::DriveNode>& stat);

// What the read serves.
enum class ReadChoice : std::uint8_t {
  Stored,    // the stored content, with the etag stored with it
  Download,  // the service's current content, fetched with the stat's entry
  Gone,      // nothing: the stat's NotFound, as HEAD answers (stored content stays)
  Folder,    // nothing: "path is a directory"
  Failed,    // nothing: the stat's error, with no stored content to fall back on
};

// The rule. Stored content (`stored`; `stored_etag` the etag stored with
// it, none when stored without one) is served when the service's entry has
// the same etag, or has none to compare (as the offline copy keeps it), and
// whenever the service cannot be asked; a different etag, or no stored
// content, is a download; a path the service says is gone, or a folder,
// is not served. `entry_etag` is the etag of the stat's entry. Pure.
ReadChoice choose_read(bool stored, std::optional<std::string_view> stored_etag, StatAnswer answer,
                       std::optional<std::string_view> entry_etag);

}  // namespace drive_core::sync
