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

// The places of the listing's entries that are files, in listing order.
std::vector<std::uint32_t> file_places(const FolderListing& listing) {
  std::vector<std::uint32_t> files;
  for (std::uint32_t place = 0; place < listing.entries.size(); ++place) {
    if (listing.entries[place].is_file()) files.push_back(place);
  }
  return files;
}

}  // namespace

Result<void> read_unread_pages(ListedFolder& listed) {
  if (listed.unread.empty()) return {};
  FolderPages pages(listed.folder, /*warn=*/false);
  for (const api::ArrivedReply& reply : listed.unread) DRIVE_TRY(read_page(pages, reply));
  listed.listing = std::move(pages.listing());
  listed.files = file_places(listed.listing);
  listed.unread.clear();
  return {};
}

Result<bool> TreeScan::take_page(FolderRead& read, api::ArrivedReply reply) {
  const std::size_t k = read.seen.size();
  read.seen.push_back(page_seen(reply));
  if (read.known && k < read.known->pages.size() && read.known->pages[k] == read.seen.back()) {
    read.unread.push_back(std::move(reply));
    return k + 1 == read.known->pages.size();
  }
  // Not as known: the pages kept unread are read first, in order.
  read.known = nullptr;
  for (const api::ArrivedReply& kept : read.unread) DRIVE_TRY(read_page(read.pages, kept));
  read.unread.clear();
  return read_page(read.pages, reply);
}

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
    // folder ahead, taken while this answer is on its way, turns out not to
    // be a leaf.
    const std::function<void()> take_ahead = [&] { ahead->last = take_page(ahead->read, std::move(ahead->reply)); };
    Result<api::ArrivedReply> reply = hooks_.ask_page(stack_.back(), 1, ahead ? take_ahead : nullptr);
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
    std::shared_ptr<const KnownListing> known = hooks_.known(folder);
    FolderRead read(std::move(folder), std::move(known));
    if (hooks_.was_leaf(read.folder)) {
      ahead.emplace(PageAhead{std::move(read), std::move(*reply), std::nullopt});
      continue;
    }
    Result<bool> last = take_page(read, std::move(*reply));
    if (list_rest(std::move(read), std::move(last)) == Handed::kClosed) return;
  }
}

TreeScan::Handed TreeScan::settle_ahead(PageAhead ahead) {
  if (!ahead.last) ahead.last = take_page(ahead.read, std::move(ahead.reply));
  return list_rest(std::move(ahead.read), std::move(*ahead.last));
}

TreeScan::Handed TreeScan::list_rest(FolderRead read, Result<bool> last) {
  for (;;) {
    if (!last) {
      listed_.push(std::unexpected(std::move(last.error())));
      return Handed::kClosed;
    }
    if (*last) return hand_over(std::move(read));
    Result<api::ArrivedReply> reply = hooks_.ask_page(read.folder, read.next_page(), nullptr);
    last = reply ? take_page(read, std::move(*reply)) : Result<bool>(std::unexpected(std::move(reply.error())));
  }
}

TreeScan::Handed TreeScan::hand_over(FolderRead read) {
  ++folders_listed_;
  hooks_.progress(folders_listed_, files_found_);
  ListedFolder listed;
  listed.folder = std::move(read.folder);
  listed.pages = std::move(read.seen);
  const std::size_t stacked_before = stack_.size();
  if (read.known) {
    // Every page as the memo knows it: what reading it would give.
    stack_.insert(stack_.end(), read.known->folders.begin(), read.known->folders.end());
    files_found_ += read.known->names.size();
    warn_skipped_entries(read.known->skipped);
    listed.skipped = read.known->skipped;
    listed.known = std::move(read.known);
    listed.unread = std::move(read.unread);
  } else {
    listed.listing = std::move(read.pages.listing());
    for (const api::DriveNode& entry : listed.listing.entries) {
      if (!entry.is_file()) stack_.push_back(entry.path);
    }
    listed.files = file_places(listed.listing);
    listed.skipped = read.pages.skipped();
    files_found_ += listed.files.size();
  }
  hooks_.found(files_found_);
  listed.leaf = listed.pages.size() == 1 && stack_.size() == stacked_before;
  const bool leaf = listed.leaf;
  if (!listed_.push(std::move(listed))) return Handed::kClosed;
  return leaf ? Handed::kLeaf : Handed::kBranch;
}

void TreeScan::read_stored() {
  while (std::optional<Result<ListedFolder>> item = listed_.pop()) {
    if (*item) {
      ListedFolder& listed = **item;
      listed.digest = listed.known ? listed.known->digest : listing_digest(listed.listing.entries);
      listed.writes_before_read = writes_.load();
      if (!hooks_.settled_already(listed.folder, listed.digest)) {
        // The stored children are compared with the entries: they are read.
        if (Result<void> read = read_unread_pages(listed); !read) {
          *item = std::unexpected(std::move(read.error()));
        } else {
          listed.children = hooks_.read_children(listed.folder);
        }
      }
    }
    if (*item) {
      // The etags its files are compared with, unless the memo vouches.
      ListedFolder& listed = **item;
      const std::size_t files = listed.known ? listed.known->names.size() : listed.files.size();
      if (files > 0 && !hooks_.files_current(listed.folder, listed.digest)) {
        listed.etags = hooks_.read_etags(listed.folder);
      }
    }
    if (!read_.push(std::move(*item))) return;
  }
}

}  // namespace drive_core::sync
