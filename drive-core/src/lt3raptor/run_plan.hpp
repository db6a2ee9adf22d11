#pragma once
// The rules of an LT3Raptor run that need no I/O: where its cursor starts
// and ends, which jobs a "sync" reply links, and which files go up. The run
// (lt3raptor/connector.cpp) carries them out; the batches themselves and
// the end of a run on a failed upload are the rules all three connectors
// share (connectors/run_plan.hpp). Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lt3raptor/attributes.hpp"

namespace drive_core::lt3raptor {

// The change ticks 90 days before a Unix time (whole seconds).
std::int64_t initial_cursor(std::int64_t unix_seconds);

// The cursor a run starts from at `unix_now`: the stored one, or the initial
// cursor when none is set yet or the stored one lies after now. LT3Raptor
// stamps changes with this computer's clock, so a cursor past now can only
// come from a bogus change time, and it would hide every later change.
std::int64_t start_cursor(std::int64_t stored, std::int64_t unix_now);
// The cursor a run ends with: the larger of the cursor and the newest change
// time read, but never past now. A job stamped in the future is then read
// again by later runs (its files skipped by their hashes) instead of
// pinning the cursor where no later job is ever read.
std::int64_t end_cursor(std::int64_t cursor, std::int64_t newest_change, std::int64_t unix_now);

// The ids a "sync" reply's data links: of its "matched" array, the "id"
// members that are JSON strings, in order, repeats kept; none when
// "matched" is missing or no array.
std::vector<std::string> matched_ids(const Json& reply);

// Whether a file goes up: nothing was sent under its key yet, or something
// with another hash.
bool needs_upload(const std::map<std::string, std::string>& sent_files, const std::string& key, std::string_view hash);

}  // namespace drive_core::lt3raptor
