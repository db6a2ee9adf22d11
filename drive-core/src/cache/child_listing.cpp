// Folder listings: the children's rows read under the store's lock in rowid
// runs, then sorted and shaped outside it.
#include "cache/child_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "api/canonical_node.hpp"
#include "api/child_paths.hpp"
#include "cache/listing_order.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {

namespace {

// The rows stored under a folder's direct children: the range of the path
// index that starts with ?1 = "{folder}/" (every such path lies between it
// and ?2, the same text with its last "/" raised to "0"), without a "/" in
// the bytes from ?3 = its length + 1 on. Unordered: the listing's order is
// made by sort_listing().
// Only their rowids, which the path index holds beside the paths: the rows
// themselves are then read in rowid order (kSelectRowRun), the order of the
// table's pages, instead of in path order, which jumps between the pages of
// a table filled in any other order and reads most of them again and again
// from the file once a large folder's rows outgrow the page cache.
constexpr std::string_view kSelectChildren =
    "SELECT rowid FROM nodes WHERE path > ?1 AND path < ?2 "
    "AND instr(substr(CAST(path AS BLOB), ?3), x'2F') = 0";
// A run of consecutive rowids, all of them rows: children stored together
// (a folder's first listing, a page of changes) read in one pass over the
// table instead of one look-up each.
constexpr std::string_view kSelectRowRun = "SELECT json, node_type, name FROM nodes WHERE rowid BETWEEN ?1 AND ?2";
// The same for the drive's root: every path without a "/".
constexpr std::string_view kSelectRootChildren =
    "SELECT json, node_type, name FROM nodes WHERE instr(CAST(path AS BLOB), x'2F') = 0";

}  // namespace

Result<Statement*> ChildListing::kept(std::optional<Statement>& slot, std::string_view sql) {
  return connection_.keep_prepared(slot, sql);
}

namespace {

// The rowids of a large folder's children, kept for the next listing.
BufferShelf<LargeVector<std::int64_t>>& rowid_shelf() {
  static BufferShelf<LargeVector<std::int64_t>> shelf;
  return shelf;
}

}  // namespace

template <typename OnCount, typename OnRow>
Result<void> ChildListing::for_each_child_row(std::string_view folder_path, std::string_view prefix, OnCount&& on_count,
                                              OnRow&& on_row) {
  const auto lock = connection_.lock();
  const auto each_row = [&on_row](Statement& stmt) -> Result<bool> {
    DRIVE_TRY_DECLARE(auto row, stmt.step());
    if (!row) return false;
    std::string_view column[3];
    for (int i = 0; i < 3; ++i) DRIVE_TRY_ASSIGN(column[i], stmt.column_text_view(i));
    DRIVE_TRY(on_row(column[0], column[1], column[2]));
    return true;
  };
  if (folder_path.empty()) {
    DRIVE_TRY_DECLARE(Statement * stmt, kept(select_root_children_, kSelectRootChildren));
    const ScopeExit reset{[stmt] { stmt->reset(); }};
    for (;;) {
      DRIVE_TRY_DECLARE(bool more, each_row(*stmt));
      if (!more) return {};
    }
  }

  DRIVE_TRY_DECLARE(Statement * children, kept(select_children_, kSelectChildren));
  DRIVE_TRY_DECLARE(Statement * row, kept(select_row_run_, kSelectRowRun));
  // Both reads see one state of the file.
  return connection_.one_state([&]() -> Result<void> {
    BorrowedBuffer rowids(rowid_shelf());
    {
      const ScopeExit reset{[children] { children->reset(); }};
      std::string upper(prefix);
      upper.back() = '/' + 1;
      DRIVE_TRY(children->bind_text(1, prefix));
      DRIVE_TRY(children->bind_text(2, upper));
      DRIVE_TRY(children->bind_int64(3, static_cast<std::int64_t>(prefix.size()) + 1));
      for (;;) {
        DRIVE_TRY_DECLARE(auto found, children->step());
        if (!found) break;
        DRIVE_TRY_DECLARE(const std::int64_t rowid, children->column_int64(0));
        rowids->push_back(rowid);
      }
    }
    std::sort(rowids->begin(), rowids->end());
    on_count(rowids->size());
    for (std::size_t first = 0; first < rowids->size();) {
      std::size_t last = first + 1;
      while (last < rowids->size() && (*rowids)[last] - 1 == (*rowids)[last - 1]) ++last;
      const ScopeExit reset{[row] { row->reset(); }};
      DRIVE_TRY(row->bind_int64(1, (*rowids)[first]));
      DRIVE_TRY(row->bind_int64(2, (*rowids)[last - 1]));
      for (bool more = true; more;) DRIVE_TRY_ASSIGN(more, each_row(*row));
      first = last;
    }
    return {};
  });
}

namespace {

using Place = api::NodeListing::Place;

// Appends `text` to `block`; its place there.
Place append_text(LargeVector<char>& block, std::string_view text) {
  const auto at = static_cast<std::uint32_t>(block.size());
  block.insert(block.end(), text.begin(), text.end());
  return {at, static_cast<std::uint32_t>(text.size())};
}

std::string_view text_at(const LargeVector<char>& block, Place place) {
  return std::string_view(block.data() + place.at, place.size);
}

// Listings are held in 32-bit offsets; a block that would outgrow them fails.
Result<void> check_room(const LargeVector<char>& block, std::size_t more) {
  if (block.size() + more > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Error(ErrorKind::Sqlite, "listing too large"));
  }
  return {};
}

// A listed row's type and name columns, which it is sorted by.
struct SortColumns {
  Place type, name;
};
BufferShelf<LargeVector<SortColumns>>& sort_column_shelf() {
  static BufferShelf<LargeVector<SortColumns>> shelf;
  return shelf;
}

// The count step of for_each_child_row(): room for that many rows in each.
template <typename... Vectors>
auto reserve_each(Vectors&... vectors) {
  return [&vectors...](std::size_t rows) { (vectors.reserve(rows), ...); };
}

}  // namespace

Result<ChildListing::ChildTexts> ChildListing::child_texts(std::string_view folder_path, std::string_view prefix) {
  ChildTexts out;
  out.block = listing_text_shelf().take();
  std::vector<Place> texts;
  BorrowedBuffer columns(sort_column_shelf());
  DRIVE_TRY(
      for_each_child_row(folder_path, prefix, reserve_each(texts, *columns),
                         [&](std::string_view text, std::string_view type, std::string_view name) -> Result<void> {
                           DRIVE_TRY(check_room(out.block, text.size() + type.size() + name.size()));
                           texts.push_back(append_text(out.block, text));
                           columns->push_back({append_text(out.block, type), append_text(out.block, name)});
                           return {};
                         }));
  BorrowedBuffer keys(listing_key_shelf());
  sort_listing(
      *keys, texts.size(), [&](std::size_t i) { return text_at(out.block, (*columns)[i].type); },
      [&](std::size_t i) { return text_at(out.block, (*columns)[i].name); });
  out.texts.reserve(texts.size());
  for (const ListingSortKey& key : *keys) out.texts.emplace_back(texts[key.row].at, texts[key.row].size);
  return out;
}

namespace {

// The "path" text of a stored child; none when its text has none. The texts
// this program writes are read by the fast reader; any other is parsed
// whole.
Result<std::optional<std::string>> stored_child_path(std::string_view text) {
  if (std::optional<api::NodeView> view = api::read_canonical_node_view(text)) return std::string(view->path);
  if (std::optional<api::DriveNode> node = api::read_canonical_node(text)) return std::move(node->path);
  DRIVE_TRY_DECLARE(auto value, parse_json(text));
  if (value.is_object()) {
    auto member = value.find("path");
    if (member != value.end() && member->is_string()) return member->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> ChildListing::list_child_paths(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  DRIVE_TRY_DECLARE(ChildTexts rows, child_texts(folder_path, prefix));
  std::vector<std::string> paths;
  paths.reserve(rows.texts.size());
  for (const auto& [at, size] : rows.texts) {
    DRIVE_TRY_DECLARE(std::optional<std::string> path,
                      stored_child_path(std::string_view(rows.block.data() + at, size)));
    if (path && api::is_child_path(prefix, *path)) paths.push_back(std::move(*path));
  }
  return paths;
}

Result<StoredChildren> ChildListing::list_child_texts(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  DRIVE_TRY_DECLARE(ChildTexts rows, child_texts(folder_path, prefix));
  StoredChildren out;
  // Each child's path is a view into its own text unless that text escapes
  // it; such paths are read out into read_paths. Both are placed once whole.
  struct Found {
    std::size_t text_at, text_size;
    bool read_out;
    std::size_t path_at, path_size;
  };
  std::vector<Found> found;
  found.reserve(rows.texts.size());
  for (const auto& [at, size] : rows.texts) {
    const std::string_view text(rows.block.data() + at, size);
    if (std::optional<api::NodeView> view = api::read_canonical_node_view(text)) {
      if (api::is_child_path(prefix, view->path)) {
        found.push_back(
            {at, size, false, at + static_cast<std::size_t>(view->path.data() - text.data()), view->path.size()});
      }
      continue;
    }
    DRIVE_TRY_DECLARE(std::optional<std::string> path, stored_child_path(text));
    if (path && api::is_child_path(prefix, *path)) {
      found.push_back({at, size, true, out.read_paths.size(), path->size()});
      out.read_paths.insert(out.read_paths.end(), path->begin(), path->end());
    }
  }
  out.texts = std::move(rows.block);
  out.children.reserve(found.size());
  for (const Found& f : found) {
    const char* const paths = f.read_out ? out.read_paths.data() : out.texts.data();
    out.children.push_back({std::string_view(paths + f.path_at, f.path_size),
                            std::string_view(out.texts.data() + f.text_at, f.text_size)});
  }
  return out;
}

Result<std::vector<api::DriveNode>> ChildListing::list_child_nodes(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  DRIVE_TRY_DECLARE(ChildTexts rows, child_texts(folder_path, prefix));
  std::vector<api::DriveNode> children;
  children.reserve(rows.texts.size());
  std::string path;
  for (const auto& [at, size] : rows.texts) {
    // Declared apart: GCC 12 at -O2 warns falsely (-Wmaybe-uninitialized)
    // on a Result of a Result declared by DRIVE_TRY_DECLARE.
    Result<api::DriveNode> node;
    DRIVE_TRY_ASSIGN(node, api::DriveNode::from_stored_text(std::string_view(rows.block.data() + at, size), path));
    if (node && api::is_child_path(prefix, path)) children.push_back(std::move(*node));
  }
  return children;
}

Result<api::NodeListing> ChildListing::list_child_listing(std::string_view folder_path) {
  const std::string prefix = api::child_prefix(folder_path);
  // Only what a listing shows is kept of each row, read from the stored text
  // while SQLite holds it: a listing's block is a fraction of its texts.
  // Texts the fast reader cannot view become records. The block, the
  // entries and the sort's buffers are kept from earlier listings (see
  // buffer_shelf.hpp): a large listing then runs in pages already in use.
  using Entry = api::NodeListing::Entry;
  constexpr Place kNone{};
  LargeVector<char> block = listing_text_shelf().take();
  LargeVector<Entry> entries = api::listing_entry_shelf().take();
  BorrowedBuffer columns(sort_column_shelf());
  std::vector<api::DriveNode> records;
  std::string record_path;
  DRIVE_TRY(for_each_child_row(
      folder_path, prefix, reserve_each(entries, *columns),
      [&](std::string_view text, std::string_view type, std::string_view name) -> Result<void> {
        Entry entry;
        SortColumns sort;
        const std::optional<api::NodeView> view = api::read_canonical_node_view(text);
        if (view) {
          if (!api::is_child_path(prefix, view->path)) return {};
          DRIVE_TRY(check_room(block, text.size() + type.size() + name.size()));
          const auto keep = [&](std::optional<std::string_view> value) {
            return value ? append_text(block, *value) : kNone;
          };
          entry.path = append_text(block, view->path);
          // A child's name is mostly the end of its path: kept once.
          if (view->path.ends_with(view->name)) {
            entry.name = {entry.path.at + static_cast<std::uint32_t>(view->path.size() - view->name.size()),
                          static_cast<std::uint32_t>(view->name.size())};
          } else {
            entry.name = append_text(block, view->name);
          }
          entry.type = append_text(block, view->type);
          entry.etag = keep(view->etag);
          entry.updated_at = keep(view->updated_at);
          entry.created_at = keep(view->created_at);
          entry.size = view->size;
          // The columns are copied out of the text when it is stored: the
          // same bytes, kept once.
          sort.type = type == view->type ? entry.type : append_text(block, type);
          sort.name = name == view->name ? entry.name : append_text(block, name);
        } else {
          // Declared apart, as in list_child_nodes().
          Result<api::DriveNode> node;
          DRIVE_TRY_ASSIGN(node, api::DriveNode::from_stored_text(text, record_path));
          if (!node || !api::is_child_path(prefix, record_path)) return {};
          DRIVE_TRY(check_room(block, type.size() + name.size()));
          entry.record = static_cast<std::uint32_t>(records.size());
          records.push_back(std::move(*node));
          sort.type = append_text(block, type);
          sort.name = append_text(block, name);
        }
        entries.push_back(entry);
        columns->push_back(sort);
        return {};
      }));

  BorrowedBuffer keys(listing_key_shelf());
  sort_listing(
      *keys, entries.size(), [&](std::size_t i) { return text_at(block, (*columns)[i].type); },
      [&](std::size_t i) { return text_at(block, (*columns)[i].name); });
  put_in_listing_order(entries, *keys);
  return api::NodeListing(std::move(block), std::move(entries), std::move(records));
}

}  // namespace drive_core::cache
