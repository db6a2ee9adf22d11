#pragma once
// A folder's children as views: the offline cache lists thousands of
// entries at a time, and a PROPFIND only renders them, so a listing holds
// the texts it shows in one block and each entry as places in it (a few
// numbers) rather than as a DriveNode of eleven strings; an entry's views
// are made when it is read. Entries the fast reader cannot view (escaped
// strings, other shapes) are kept as records and viewed there.
//
// Move-only in effect (the views point into the listing's own storage,
// which a move keeps in place). Not thread-safe; hand it from thread to
// thread whole.

#include <cstdint>
#include <limits>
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
  // Where the listing keeps a text: its place in the block of texts.
  struct Place {
    static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t at = 0;
    std::uint32_t size = kAbsent;  // kAbsent: no text (an absent etag or date)
  };
  // One entry as kept: places in the block of texts, or a record's index.
  struct Entry {
    static constexpr std::uint32_t kView = std::numeric_limits<std::uint32_t>::max();
    Place name, path, type, etag, updated_at, created_at;
    std::optional<std::int64_t> size;
    std::uint32_t record = kView;  // kView: the places hold the entry
  };

  NodeListing() = default;
  // The records, in their order.
  explicit NodeListing(std::vector<DriveNode> nodes);
  // `entries` in their order, with places in `texts` and indexes into
  // `records`. The block and the entries go back to their shelves
  // (listing_text_shelf(), listing_entry_shelf()) when the listing goes.
  NodeListing(LargeVector<char> texts, LargeVector<Entry> entries, std::vector<DriveNode> records);
  ~NodeListing();
  NodeListing(NodeListing&&) noexcept = default;
  NodeListing& operator=(NodeListing&&) noexcept = default;
  NodeListing(const NodeListing&) = delete;
  NodeListing& operator=(const NodeListing&) = delete;

  std::size_t size() const { return entries_.size(); }
  // Entry i; views into this listing.
  NodeView operator[](std::size_t i) const;

  // Drops the entries `drop` is true for (it is given their views); order kept.
  template <typename Pred>
  void drop_if(Pred drop) {
    std::erase_if(entries_, [&](const Entry& entry) { return drop(view_of_entry(entry)); });
  }

 private:
  NodeView view_of_entry(const Entry& entry) const;

  LargeVector<char> texts_;
  LargeVector<Entry> entries_;
  std::vector<DriveNode> records_;
};

// The entries of large listings, kept for the next one (see buffer_shelf.hpp).
BufferShelf<LargeVector<NodeListing::Entry>>& listing_entry_shelf();

}  // namespace drive_core::api
