#pragma once
// A folder's children as views: the offline cache lists thousands of
// entries at a time, and a PROPFIND only renders them, so a listing holds
// the texts it shows in one block and each entry as views into it rather
// than as a DriveNode of eleven strings. Entries the fast reader cannot view
// (escaped strings, other shapes) are kept as records and viewed there.
//
// Move-only in effect (the views point into the listing's own storage,
// which a move keeps in place). Not thread-safe; hand it from thread to
// thread whole.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "buffer_shelf.hpp"

namespace drive_core::api {

// What a listing shows of one node; the views live as long as the listing.
struct NodeView {
  std::string_view name;
  std::string_view path;
  std::string_view type;
  std::optional<std::int64_t> size;
  std::optional<std::string_view> etag;
  std::optional<std::string_view> updated_at;
  std::optional<std::string_view> created_at;

  bool is_folder() const { return type == "folder"; }
  bool operator==(const NodeView&) const = default;
};

// The view of a record; views into `node`.
NodeView view_of(const DriveNode& node);

class NodeListing {
 public:
  NodeListing() = default;
  // The records, in their order.
  explicit NodeListing(std::vector<DriveNode> nodes);
  // A listing over `texts`, a block the caller fills before handing it in;
  // entries are then added in order with add_view (views into that block,
  // as texts() gives it) or add_record.
  explicit NodeListing(LargeVector<char> texts) : texts_(std::move(texts)) {}
  // The block of texts goes back to listing_text_shelf() (buffer_shelf.hpp),
  // the entries to a shelf of their own.
  ~NodeListing();
  NodeListing(NodeListing&&) noexcept = default;
  NodeListing& operator=(NodeListing&&) noexcept = default;
  NodeListing(const NodeListing&) = delete;
  NodeListing& operator=(const NodeListing&) = delete;

  std::string_view texts() const { return {texts_.data(), texts_.size()}; }
  void add_view(const NodeView& view) { entries_.push_back(view); }
  void add_record(DriveNode node);
  // Room for this many entries, in a vector kept from an earlier listing
  // when there is one (a large listing's entries are given back for reuse).
  void reserve(std::size_t entries);

  const LargeVector<NodeView>& entries() const { return entries_; }
  // Drops the entries `drop` is true for; order kept.
  template <typename Pred>
  void drop_if(Pred drop) {
    std::erase_if(entries_, drop);
  }

 private:
  LargeVector<char> texts_;
  std::deque<DriveNode> records_;  // a deque: its elements never move
  LargeVector<NodeView> entries_;
};

}  // namespace drive_core::api
