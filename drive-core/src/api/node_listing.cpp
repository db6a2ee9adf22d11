/*
 * Makes NodeViews either from DriveNode records or from places in one block of texts. When a
 * listing is destroyed, its entry vector and text block go back to shelves.
 */
#include "api/node_listing.hpp"

#include "buffer_shelf.hpp"

namespace drive_core::api {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  // An absent text stays absent; a present one becomes a view into the record's own string.
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

NodeView view_of(const DriveNode& node) {
  return NodeView{node.name,
                  node.path,
                  node.type,
                  node.size,
                  view_of(node.etag),
                  view_of(node.updated_at),
                  view_of(node.created_at)};
}

BufferShelf<LargeVector<NodeListing::Entry>>& listing_entry_shelf() {
  // A function-local static built on first use; every listing gives its entries back to this one
  // shelf.
  static BufferShelf<LargeVector<NodeListing::Entry>> shelf;
  return shelf;
}

NodeListing::NodeListing(std::vector<DriveNode> nodes) : records_(std::move(nodes)) {
  // Each entry gets its record's index, so view_of_entry() reads the record and never uses the
  // entry's places.
  entries_.resize(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) entries_[i].record = static_cast<std::uint32_t>(i);
}

NodeListing::NodeListing(LargeVector<char> texts, LargeVector<Entry> entries, std::vector<DriveNode> records)
    : texts_(std::move(texts)), entries_(std::move(entries)), records_(std::move(records)) {}

NodeListing::~NodeListing() {
  listing_entry_shelf().give_back(std::move(entries_));
  listing_text_shelf().give_back(std::move(texts_));
}

NodeView NodeListing::operator[](std::size_t i) const { return view_of_entry(entries_[i]); }

NodeView NodeListing::view_of_entry(const Entry& entry) const {
  // Any record value other than kView is an index into records_.
  if (entry.record != Entry::kView) return view_of(records_[entry.record]);
  const char* const texts = texts_.data();
  const auto text_at = [texts](Place place) { return std::string_view(texts + place.at, place.size); };
  const auto optional_at = [&](Place place) -> std::optional<std::string_view> {
    // A size of kAbsent marks a missing text, and `at` is not read; any other size is a span in
    // the text block.
    if (place.size == Place::kAbsent) return std::nullopt;
    return text_at(place);
  };
  return NodeView{text_at(entry.name),     text_at(entry.path),           text_at(entry.type),          entry.size,
                  optional_at(entry.etag), optional_at(entry.updated_at), optional_at(entry.created_at)};
}

}  // namespace drive_core::api
