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
// state, never a torn one (StateFileSaver, for a file saved many times in a
// run, groups the flushes to disk); the temporary file a crash leaves beside the
// state file is our leftover, and reading sweeps it (fs_util::remove_orphans
// spares one that another run is still writing). Blocking; thread-safe for
// different files.

#include <chrono>
#include <filesystem>
#include <functional>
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

// How long the saves of a StateFileSaver may wait for their flush to disk.
inline constexpr std::chrono::seconds kStateFlushInterval{5};

// Replaces one state file again and again within a run (the Slab Inventory
// state after every accepted batch). Every save writes the whole file to a
// temporary file beside it and renames that into place, so a process that
// is killed at any moment leaves the old or the new state, never a torn
// one. The flush to the disk is grouped instead of paid for every save: a
// save flushes the file and its folder when `flush_every` has passed since
// the last flush, finish() flushes what is left, and so does the destructor
// (errors ignored), so every end of a run leaves its last state on disk.
// Until a flush, a crash of the machine may lose the saves since the last
// one: the file then holds an older state or, on a file system that does
// not write a renamed file's data before the rename, no readable state; its
// slabs are sent again (the service takes them again), nothing is lost.
// Not thread-safe; one saver per file and run.
class StateFileSaver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An empty clock is the steady clock.
  explicit StateFileSaver(std::optional<std::filesystem::path> path,
                          std::chrono::steady_clock::duration flush_every = kStateFlushInterval, Clock clock = {});
  ~StateFileSaver();
  StateFileSaver(const StateFileSaver&) = delete;
  StateFileSaver& operator=(const StateFileSaver&) = delete;

  // Replaces the file with the bytes (creating its folder first), then
  // flushes when a flush is due. Errors as write_state_file's.
  Result<void> save(std::string_view bytes);
  // Flushes the saves not yet flushed. Errors: kind Io, the file system's.
  Result<void> finish();

 private:
  Result<void> flush();

  std::optional<std::filesystem::path> path_;
  std::chrono::steady_clock::duration flush_every_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_flush_;
  bool folder_made_ = false;
  bool unflushed_ = false;
};

// Deletes the leftover temporary files of earlier writes of this state file
// ("{name}.tmp-{hex}" beside it) that no live writer holds, then answers the
// whole file; none when there is no path, the path is not a regular file
// (links followed) or it cannot be read.
std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path);

}  // namespace drive_core::connectors
