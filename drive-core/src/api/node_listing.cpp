#include "api/node_listing.hpp"

#include "buffer_shelf.hpp"

namespace drive_core::api {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

NodeView view_of(const DriveNode& node) {
  return NodeView{node.name, node.path, node.type, node.size, view_of(node.etag), view_of(node.updated_at),
                  view_of(node.created_at)};
}

BufferShelf<LargeVector<NodeView>>& entry_shelf() {
  static BufferShelf<LargeVector<NodeView>> shelf;
  return shelf;
}

NodeListing::~NodeListing() {
  entry_shelf().give_back(std::move(entries_));  // the views go before the texts they view
  listing_text_shelf().give_back(std::move(texts_));
}

void NodeListing::reserve(std::size_t entries) {
  if (entries_.capacity() == 0) entries_ = entry_shelf().take();
  entries_.reserve(entries);
}

NodeListing::NodeListing(std::vector<DriveNode> nodes) {
  reserve(nodes.size());
  for (DriveNode& node : nodes) add_record(std::move(node));
}

void NodeListing::add_record(DriveNode node) {
  records_.push_back(std::move(node));
  entries_.push_back(view_of(records_.back()));
}

}  // namespace drive_core::api
