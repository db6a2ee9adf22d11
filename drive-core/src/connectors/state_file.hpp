#pragma once
// The connectors' state files in the per-user data folder: where each one
// lives, and its reading and writing. What a file holds is the connector's
// own (slabsmith/cursor.hpp, taglio/sent.hpp, lt3raptor/connector.hpp).
//
// A state file belongs to one connector and one company:
// "{data folder}/{connector}-{company id}.json". The company id must
// therefore be one plain file-name component (plain_name.hpp); a company
// whose id is not has no state file: loading gives the empty state, saving
// fails. Files are replaced whole through a temporary file
// (fs_util::write_file_replacing), so a crash leaves the old or the new
// state, never a torn one; the temporary file a crash leaves beside the
// state file is our leftover, and reading sweeps it (fs_util::remove_orphans
// spares one that another run is still writing). Blocking; thread-safe for
// different files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"

namespace drive_core::connectors {

// "{data folder}/{prefix}-{company id}.json"; none when the company id is
// not a plain component.
std::optional<std::filesystem::path> state_file_path(const Paths& paths, std::string_view prefix,
                                                     std::string_view company_id);

// Creates the file's folder and its parents, then replaces the file with the
// bytes. Errors (kind Io, no context): "the company id is not a valid file
// name" without a path, else the file system's own message.
Result<void> write_state_file(const std::optional<std::filesystem::path>& path, std::string_view bytes);

// Fails as write_state_file would for a missing path. A run checks this
// before it sends anything, so a company id that cannot name a state file
// stops the run before the service sees a request that could not be
// recorded (and would be sent again by every run).
Result<void> check_state_file_path(const std::optional<std::filesystem::path>& path);

// Deletes the leftover temporary files of earlier writes of this state file
// ("{name}.tmp-{hex}" beside it) that no live writer holds, then answers the
// whole file; none when there is no path, the path is not a regular file
// (links followed) or it cannot be read.
std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path);

}  // namespace drive_core::connectors
