#pragma once
// The lookup tables of an LT3Raptor database: job statuses, the users who
// templated jobs, and the edge style sets whose styles name the edges and
// the DXF layers. Read once per run, read-only afterwards.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "error.hpp"
#include "lt3raptor/attributes.hpp"

struct sqlite3;

namespace drive_core::lt3raptor {

struct StyleEntry {
  std::string name;
  std::string dxf_layer;
};

// Style id to style, for one edge style set.
using StyleMap = std::unordered_map<std::int64_t, StyleEntry>;

struct JobLookups {
  std::unordered_map<std::int64_t, std::string> statuses;  // status id -> name
  std::unordered_map<std::string, std::string> users;      // user id -> display name
  std::unordered_map<std::string, StyleMap> style_sets;    // style-set entity id -> styles
};

// Reads the three tables over an open connection. Only a statement that
// cannot be prepared fails (kind Sqlite); rows that cannot be read, values
// of the wrong JSON type and a failing step are passed over. Blocking.
Result<JobLookups> read_job_lookups(sqlite3* db);

// Adds every user name found at any depth of the value: each object with a
// string "id" and a string "firstName" gives "{first} {last}", trimmed.
// Parents come before their children, members in byte order of their keys;
// the last name found for an id wins. Iterative, so any nesting is safe.
void collect_user_names(const Json& value, std::unordered_map<std::string, std::string>& users);

// The style map of one style-set's "styles" value (pure; exposed for tests).
StyleMap read_style_set(const Json& attributes);

}  // namespace drive_core::lt3raptor
