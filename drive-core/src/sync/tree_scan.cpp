#include "sync/tree_scan.hpp"

#include "api/client.hpp"
#include "scope_exit.hpp"
#include "sync/listing_memo.hpp"

namespace drive_core::sync {
namespace {

// A page of the folder's listing read into it: true when it was the last.
Result<bool> read_page(FolderPages& pages, const api::ArrivedReply& reply) {
  DRIVE_TRY_DECLARE(api::TreeResponse page, api::ApiClient::read_tree_page(reply));
  pages.keep_children(page.nodes);
  return pages.add(std::move(page.nodes), page.has_more);
}

}  // namespace

TreeScan::TreeScan(std::string_view root, ScanHooks hooks, const std::atomic<std::uint64_t>& writes,
                   WorkerThread& lister, WorkerThread& reader)
    : hooks_(std::move(hooks)), writes_(writes), stack_{std::string(root)} {
  // Each side closes the hand-overs it takes from and gives to when it ends
  // in any way: a side that gives never waits for room for good, and one
  // that takes never waits for good. A side that cannot get its thread
  // hands its error on in place of the listings, so that next() gives it.
  Result<std::future<void>> reading = reader.run_on_thread([this] {
    const ScopeExit close_taken{[this] { listed_.close(); }};
    const ScopeExit close_given{[this] { read_.close(); }};
    read_stored();
  });
  if (!reading) {
    read_.push(std::unexpected(std::move(reading.error())));
    read_.close();
    return;
  }
  reading_done_ = std::move(*reading);
  Result<std::future<void>> listing = lister.run_on_thread([this] {
    const ScopeExit close_given{[this] { listed_.close(); }};
    list_tree();
  });
  if (!listing) {
    listed_.push(std::unexpected(std::move(listing.error())));
    listed_.close();
    return;
  }
  listing_done_ = std::move(*listing);
}

TreeScan::~TreeScan() {
  listed_.close();
  wait_idle();
}

std::optional<Result<ListedFolder>> TreeScan::next() { return read_.pop(); }

void TreeScan::wait_idle() {
  read_.close();  // nothing more is taken: a side still giving stops
  if (reading_done_.valid()) reading_done_.get();
  if (listing_done_.valid()) listing_done_.get();
}

void TreeScan::list_tree() {
  std::optional<PageAhead> ahead;
  for (;;) {
    if (stack_.empty()) {
      if (!ahead || settle_ahead(std::move(*ahead)) == Handed::kClosed) return;
      ahead.reset();
      continue;
    }
    if (auto go_on = hooks_.interrupted(); !go_on) {
      if (ahead && settle_ahead(std::move(*ahead)) == Handed::kClosed) return;
      listed_.push(std::unexpected(std::move(go_on.error())));
      return;
    }
    // The folder on top of the stack is next in scan order, unless the
    // folder ahead, read while this answer is on its way, turns out not to
    // be a leaf.
    const std::function<void()> read_ahead = [&] { ahead->last = read_page(ahead->pages, ahead->reply); };
    Result<api::ArrivedReply> reply = hooks_.ask_page(stack_.back(), 1, ahead ? read_ahead : nullptr);
    if (ahead) {
      const Handed handed = settle_ahead(std::move(*ahead));
      ahead.reset();
      if (handed == Handed::kClosed) return;
      // Not a leaf any more: its subfolders or pages come first, and the
      // answer asked for out of turn is dropped.
      if (handed == Handed::kBranch) continue;
    }
    if (!reply) {
      listed_.push(std::unexpected(std::move(reply.error())));
      return;
    }
    std::string folder = std::move(stack_.back());
    stack_.pop_back();
    FolderPages pages(folder);
    if (hooks_.was_leaf(folder)) {
      ahead = PageAhead{std::move(folder), std::move(pages), std::move(*reply), std::nullopt};
      continue;
    }
    Result<bool> last = read_page(pages, *reply);
    if (list_rest(std::move(folder), std::move(pages), std::move(last)) == Handed::kClosed) return;
  }
}

TreeScan::Handed TreeScan::settle_ahead(PageAhead ahead) {
  if (!ahead.last) ahead.last = read_page(ahead.pages, ahead.reply);
  return list_rest(std::move(ahead.folder), std::move(ahead.pages), std::move(*ahead.last));
}

TreeScan::Handed TreeScan::list_rest(std::string folder, FolderPages pages, Result<bool> last) {
  for (;;) {
    if (!last) {
      listed_.push(std::unexpected(std::move(last.error())));
      return Handed::kClosed;
    }
    if (*last) return hand_over(std::move(folder), std::move(pages));
    Result<api::ArrivedReply> reply = hooks_.ask_page(folder, pages.next_page(), nullptr);
    last = reply ? read_page(pages, *reply) : Result<bool>(std::unexpected(std::move(reply.error())));
  }
}

TreeScan::Handed TreeScan::hand_over(std::string folder, FolderPages pages) {
  FolderListing& listing = pages.listing();
  ++folders_listed_;
  hooks_.progress(folders_listed_, files_found_);
  std::vector<std::uint32_t> files;
  const std::size_t stacked_before = stack_.size();
  for (std::uint32_t place = 0; place < listing.entries.size(); ++place) {
    const api::DriveNode& entry = listing.entries[place];
    if (entry.is_file()) {
      files.push_back(place);
    } else {
      stack_.push_back(entry.path);
    }
  }
  files_found_ += files.size();
  hooks_.found(files_found_);
  const bool leaf = pages.next_page() == 2 && stack_.size() == stacked_before;
  ListedFolder listed{std::move(folder), std::move(listing), std::move(files), {}, leaf, std::nullopt, 0};
  if (!listed_.push(std::move(listed))) return Handed::kClosed;
  return leaf ? Handed::kLeaf : Handed::kBranch;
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
