/*
 * Reads the status, user and style-set entities of an LT3Raptor database in one query and files
 * each row's JSON attributes into the lookup tables by type id. A row whose id, type or attributes
 * cannot be read is skipped, so one bad row never fails the read; only preparing the statement can
 * fail. User names come from walking the whole attribute tree, while styles and statuses come from
 * fixed members.
 */
#include "lt3raptor/lookups.hpp"

#include <sqlite3.h>

#include <vector>

#include "sqlite/statement.hpp"
#include "text.hpp"

namespace drive_core::lt3raptor {
namespace {

// The switch below sends type 301 rows to the style sets and 304 rows to the statuses; type 12
// rows reach the user names through its default branch.
constexpr std::string_view kLookupQuery = "SELECT id, type_id, attributes FROM entity WHERE type_id IN (12, 301, 304)";

// An entry without an integer id or a string name is skipped, and a repeated id keeps the last
// name.
void read_statuses(const Json& attributes, std::unordered_map<std::int64_t, std::string>& statuses) {
  const Json* list = member(attributes, "statuses");
  if (list == nullptr || !list->is_array()) return;
  for (const Json& entry : *list) {
    auto id = as_i64(member(entry, "id"));
    const std::string* name = as_string(member(entry, "name"));
    if (id && name != nullptr) statuses[*id] = *name;
  }
}

}  // namespace

StyleMap read_style_set(const Json& attributes) {
  StyleMap styles;
  const Json* list = member(attributes, "styles");
  if (list == nullptr || !list->is_array()) return styles;
  for (const Json& entry : *list) {
    const std::string* name = as_string(member(entry, "name"));
    auto id = as_i64(member(entry, "styleId"));
    if (name == nullptr || !id) continue;
    const std::string* layer = as_string(at_path(entry, {"export", "dxfLayerName"}));
    // Without an export layer name, the style's own name doubles as its DXF layer: a style "Cut"
    // with no layer gets the layer "Cut".
    styles[*id] = StyleEntry{*name, layer != nullptr ? *layer : *name};
  }
  return styles;
}

void collect_user_names(const Json& value, std::unordered_map<std::string, std::string>& users) {
  // Depth first, in order: children are pushed in reverse so the first one
  // comes off the stack first.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_array()) {
      for (auto it = current->rbegin(); it != current->rend(); ++it) pending.push_back(&*it);
    } else if (current->is_object()) {
      const std::string* id = as_string(member(*current, "id"));
      const std::string* first = as_string(member(*current, "firstName"));
      if (id != nullptr && first != nullptr) {
        const std::string* last = as_string(member(*current, "lastName"));
        // A missing last name leaves a trailing space that the trim removes, so "Ann" alone gives
        // "Ann".
        std::string full = *first + " " + (last != nullptr ? *last : std::string());
        users[*id] = std::string(trim_white_space(full));
      }
      // nlohmann's objects keep their members in byte order of the keys.
      for (auto it = current->rbegin(); it != current->rend(); ++it) pending.push_back(&*it);
    }
  }
}

Result<JobLookups> read_job_lookups(sqlite3* db) {
  DRIVE_TRY_DECLARE(auto statement, sqlite::Statement::prepare(db, kLookupQuery));
  JobLookups lookups;
  for (;;) {
    auto row = statement.step();
    if (!row || !*row) break;  // a failing step ends the rows, silently
    auto id = statement.column_text(0);
    auto type_id = statement.column_int64(1);
    if (!id || !type_id || !is_valid_utf8(*id)) continue;
    if (statement.column_is_null(2)) continue;
    auto text = statement.column_text(2);
    if (!text) continue;
    Json attributes = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (attributes.is_discarded()) continue;
    switch (*type_id) {
      // A style set whose id appears in two rows is replaced whole by the later row.
      case 301: lookups.style_sets[*id] = read_style_set(attributes); break;
      case 304: read_statuses(attributes, lookups.statuses); break;
      default: collect_user_names(attributes, lookups.users); break;
    }
  }
  return lookups;
}

}  // namespace drive_core::lt3raptor
