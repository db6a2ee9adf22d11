#pragma once
// The listings of a folder's direct children out of the node table, folders
// first, then by name (byte order): as records, as the views a listing
// shows, as paths, or as the stored texts beside their paths. The
// rows are read under the store's lock with kept statements (reset before
// it is released) and sorted in memory outside it (cache/listing_order.hpp).
//
// Owned by CacheStore, which lends it the store's connection
// (cache/connection.hpp); every method may be called from any thread. Errors are SQLite's (kind Sqlite)
// or JSON's (kind Json), without context.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/node_listing.hpp"
#include "api/records.hpp"
#include "buffer_shelf.hpp"
#include "cache/connection.hpp"
#include "cache/sql_steps.hpp"
#include "error.hpp"

namespace drive_core::cache {

// A child's path and its stored text, as views into a StoredChildren.
struct StoredChild {
  std::string_view path;
  std::string_view text;
};
// Children with their stored texts, as views that live as long as the
// StoredChildren holding them (a move keeps the texts in place). Not
// thread-safe; hand it over whole.
struct StoredChildren {
  StoredChildren() = default;
  StoredChildren(StoredChildren&&) noexcept = default;
  StoredChildren& operator=(StoredChildren&&) noexcept = default;
  ~StoredChildren() { listing_text_shelf().give_back(std::move(texts)); }
  std::vector<StoredChild> children;
  LargeVector<char> texts;       // the stored texts, and most paths within them
  std::vector<char> read_paths;  // the paths read out of texts with escapes
};

class ChildListing {
 public:
  // `connection` outlives the listing.
  explicit ChildListing(StoreConnection& connection) : connection_(connection) {}

  // The folder's direct children (the stored texts whose "path" text names
  // one), folders first, then by name (byte order), read into records; the
  // ones that do not read as a DriveNode are left out. One stored text that
  // is not JSON fails the whole listing, as does every listing here.
  Result<std::vector<api::DriveNode>> list_child_nodes(std::string_view folder_path);
  // The same children as views: the entries list_child_nodes gives, in its
  // order, without a record per entry. Only the texts a listing shows are
  // kept, copied out of the stored texts into one block.
  Result<api::NodeListing> list_child_listing(std::string_view folder_path);
  // The "path" texts of the folder's direct children in the same order,
  // also of those that do not read as a DriveNode, without building a
  // record or a JSON value per child.
  Result<std::vector<std::string>> list_child_paths(std::string_view folder_path);
  // list_child_paths() with each child's stored text beside its path.
  Result<StoredChildren> list_child_texts(std::string_view folder_path);

 private:
  // The kept statement of `slot`, prepared on first use. Under the lock.
  Result<Statement*> kept(std::optional<Statement>& slot, std::string_view sql);
  // The stored texts of the rows the listing's LIKE selects, folders first,
  // then by name (byte order of the name column): one block holding them
  // all and each text's place in it, in that order.
  struct ChildTexts {
    ChildTexts() = default;
    ChildTexts(ChildTexts&&) noexcept = default;
    ChildTexts& operator=(ChildTexts&&) noexcept = default;
    ~ChildTexts() { listing_text_shelf().give_back(std::move(block)); }
    LargeVector<char> block;
    LargeVector<std::pair<std::size_t, std::size_t>> texts;  // offset, size
  };
  Result<ChildTexts> child_texts(std::string_view folder_path, std::string_view prefix);
  // Calls on_row(text, type, name) -> Result<void> for each row stored under
  // a direct child's path (prefix: api::child_prefix(folder_path)), under
  // the lock: the views live until on_row returns. Stops at its first error.
  // When the number of rows is known before they are read (not for the
  // root), on_count(rows) is called first.
  template <typename OnCount, typename OnRow>
  Result<void> for_each_child_row(std::string_view folder_path, std::string_view prefix, OnCount&& on_count,
                                  OnRow&& on_row);

  StoreConnection& connection_;
  // Kept statements, under the lock.
  std::optional<Statement> select_children_;
  std::optional<Statement> select_row_run_;
  std::optional<Statement> select_root_children_;
};

}  // namespace drive_core::cache
