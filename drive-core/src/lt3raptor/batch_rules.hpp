#pragma once
// The rules of a job run's batches that need no I/O: which jobs a "sync"
// reply links, what a job record gives the run, and which files go up. The
// run (lt3raptor/connector.cpp) carries them out; the batches themselves and
// the end of a run on a failed upload are the connectors' shared rules
// (connectors/run_plan.hpp). Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lt3raptor/attributes.hpp"

namespace drive_core::lt3raptor {

// The ids a "sync" reply's data links: of its "matched" array, the "id"
// members that are JSON strings, in order, repeats kept; none when
// "matched" is missing or no array.
std::vector<std::string> matched_ids(const Json& reply);

// A job record's "id" when it is a JSON string, else the empty text.
std::string job_id(const Json& record);

// What a linked job adds to photos_missing: its record's "photos_missing"
// when that is a JSON integer of 0 or more, else 0.
std::uint64_t photos_missing_of(const Json& record);

// Whether a file goes up: nothing was sent under its key yet, or something
// with another hash.
bool needs_upload(const std::map<std::string, std::string>& sent_files, const std::string& key,
                  std::string_view hash);

}  // namespace drive_core::lt3raptor
