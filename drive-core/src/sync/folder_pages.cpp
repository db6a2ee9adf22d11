#include "sync/folder_pages.hpp"

#include "api/child_paths.hpp"
#include "log.hpp"

namespace drive_core::sync {
namespace {

// Adds a page's entries to the listing, in page order; a path listed again
// replaces its entry in place. The first page becomes the listing as it
// stands, its entries moved once, not one by one into a growing list.
void add_page(FolderListing& listing, std::vector<api::DriveNode> nodes) {
  std::vector<api::DriveNode>& entries = listing.entries;
  const auto path_of = [&entries](std::uint32_t n) { return std::string_view(entries[n].path); };
  if (entries.empty()) {
    entries = std::move(nodes);
    // The index reads no text of the number it adds: entries[kept] takes
    // the entry before the next look-up.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (std::optional<std::uint32_t> listed = listing.paths.insert(entries[i].path, kept, path_of)) {
        entries[*listed] = std::move(entries[i]);
      } else {
        if (kept != i) entries[kept] = std::move(entries[i]);
        ++kept;
      }
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    return;
  }
  for (api::DriveNode& node : nodes) {
    const auto place = static_cast<std::uint32_t>(entries.size());
    if (std::optional<std::uint32_t> listed = listing.paths.insert(node.path, place, path_of)) {
      entries[*listed] = std::move(node);
    } else {
      entries.push_back(std::move(node));
    }
  }
}

}  // namespace

FolderPages::FolderPages(std::string_view folder, bool warn) : prefix_(api::child_prefix(folder)), warn_(warn) {}

void FolderPages::keep_children(std::vector<api::DriveNode>& nodes) {
  skipped_ +=
      std::erase_if(nodes, [this](const api::DriveNode& node) { return !api::is_child_path(prefix_, node.path); });
}

Result<bool> FolderPages::add(std::vector<api::DriveNode> nodes, bool has_more) {
  ++pages_;
  const std::size_t known_before = listing_.paths.size();
  add_page(listing_, std::move(nodes));
  if (!has_more) {
    warn_skipped();
    return true;
  }
  pages_without_new_entries_ = listing_.paths.size() == known_before ? pages_without_new_entries_ + 1 : 0;
  if (pages_without_new_entries_ == kMaxPagesWithoutNewEntries) {
    warn_skipped();
    return fail("folder listing did not advance");
  }
  return false;
}

void warn_skipped_entries(std::size_t skipped) {
  if (skipped == 0) return;
  logger(log_target::kSync)->warn("folder listing skipped {} entries that are not the folder's children", skipped);
}

void FolderPages::warn_skipped() const {
  if (warn_) warn_skipped_entries(skipped_);
}

}  // namespace drive_core::sync
