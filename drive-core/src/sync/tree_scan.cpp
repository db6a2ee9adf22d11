#include "sync/tree_scan.hpp"

#include "api/child_paths.hpp"
#include "sync/listing_memo.hpp"

namespace drive_core::sync {
namespace {

// Closes a hand-over when it goes. Each side closes the hand-overs it takes
// from and gives to when it ends in any way: a side that gives never waits
// for room for good, and one that takes never waits for good.
struct CloseHandOver {
  BoundedQueue<Result<ListedFolder>>& handed;
  ~CloseHandOver() { handed.close(); }
};

}  // namespace

TreeScan::TreeScan(std::string_view root, ScanHooks hooks, const std::atomic<std::uint64_t>& writes)
    : hooks_(std::move(hooks)), writes_(writes), stack_{std::string(root)} {
  reading_done_ = reader_.ask([this] {
    const CloseHandOver close_taken{listed_};
    const CloseHandOver close_given{read_};
    read_stored();
  });
  listing_done_ = lister_.ask([this] {
    const CloseHandOver close_given{listed_};
    list_tree();
  });
}

TreeScan::~TreeScan() {
  listed_.close();
  read_.close();
}

std::optional<Result<ListedFolder>> TreeScan::next() { return read_.pop(); }

std::pair<AskThread*, AskThread*> TreeScan::idle_threads() {
  read_.close();  // nothing more is taken: a side still giving stops
  if (reading_done_.valid()) reading_done_.get();
  if (listing_done_.valid()) listing_done_.get();
  return {&lister_, &reader_};
}

void TreeScan::list_tree() {
  while (!stack_.empty()) {
    if (auto go_on = hooks_.interrupted(); !go_on) {
      listed_.push(std::unexpected(std::move(go_on.error())));
      return;
    }
    Result<FolderListing> listed = hooks_.list(stack_.back());
    if (!listed) {
      listed_.push(std::unexpected(std::move(listed.error())));
      return;
    }
    std::string folder = std::move(stack_.back());
    stack_.pop_back();
    if (!hand_over(std::move(folder), std::move(*listed))) return;
  }
}

bool TreeScan::hand_over(std::string folder, FolderListing listing) {
  const std::string prefix = api::child_prefix(folder);
  ++folders_listed_;
  hooks_.progress(folders_listed_, files_found_);
  std::vector<std::pair<std::uint32_t, std::string_view>> new_files;
  for (std::uint32_t place = 0; place < listing.entries.size(); ++place) {
    const api::DriveNode& entry = listing.entries[place];
    if (!api::is_child_path(prefix, entry.path)) continue;
    if (entry.is_file()) {
      new_files.emplace_back(place, kept_paths_.keep(entry.path));
    } else {
      stack_.push_back(entry.path);
    }
  }
  files_found_ += new_files.size();
  hooks_.found(files_found_);
  ListedFolder listed{std::move(folder), std::move(listing), std::move(new_files), {}, std::nullopt, 0};
  return listed_.push(std::move(listed));
}

void TreeScan::read_stored() {
  while (std::optional<Result<ListedFolder>> item = listed_.pop()) {
    if (*item) {
      ListedFolder& listed = **item;
      listed.digest = listing_digest(listed.listing.entries);
      listed.writes_before_read = writes_.load();
      if (!hooks_.settled_already(listed.folder, listed.digest)) {
        listed.children = hooks_.read_children(listed.folder);
      }
    }
    if (!read_.push(std::move(*item))) return;
  }
}

}  // namespace drive_core::sync
