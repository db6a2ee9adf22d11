#include "sync/change_pages.hpp"
#include "cache/node_table.hpp"

#include <iterator>
#include <string_view>
#include <utility>

namespace drive_core::sync {

ChangePageStep change_page_step(const std::optional<std::string>& sent, const std::optional<std::string>& cursor,
                                bool has_more, int page) {
  ChangePageStep step;
  // A page that repeats the cursor it was asked with, with more to come, is
  // written without it, then refused.
  if (cursor && sent && *cursor == *sent && has_more) {
    step.end = ChangeFeedEnd::Stalled;
    return step;
  }
  // Without a cursor the next page is asked for without one, and the stored
  // cursor stays as it was.
  step.stored_cursor = cursor;
  if (!has_more) {
    step.end = ChangeFeedEnd::Drained;
  } else if (page + 1 >= kMaxChangePages) {
    step.end = ChangeFeedEnd::PageLimit;
  } else {
    step.next_cursor = cursor;
  }
  return step;
}

namespace {

// Each record's stored text, or none when one cannot be made: the writing
// side then makes them itself and fails where that write would.
std::vector<std::string> stored_texts(const std::vector<api::DriveNode>& nodes) {
  std::vector<std::string> texts;
  texts.reserve(nodes.size());
  for (const api::DriveNode& node : nodes) {
    auto text = node.to_json();
    if (!text) return {};
    texts.push_back(std::move(*text));
  }
  return texts;
}

}  // namespace

ChangeFeedPages::ChangeFeedPages(Ask ask, std::optional<std::string> sent, std::size_t held)
    : ask_(std::move(ask)), sent_(std::move(sent)), held_max_(held) {}

bool ChangeFeedPages::ask_next() {
  Result<api::ChangesResponse> reply = ask_(sent_);
  std::optional<ChangePageStep> step;
  std::vector<std::string> texts;
  if (reply) {
    step = change_page_step(sent_, reply->cursor, reply->has_more, page_);
    texts = stored_texts(reply->nodes);
  }
  {
    std::unique_lock lock(mutex_);
    if (!reply) {
      if (!stopped_) failed_ = std::move(reply.error());
    } else {
      changed_.wait(lock, [this] { return stopped_ || held_.size() < held_max_; });
      if (stopped_) return false;
      held_.push_back({std::move(reply->nodes), std::move(texts), std::move(step->stored_cursor), step->end});
    }
  }
  changed_.notify_all();
  if (!reply || step->end != ChangeFeedEnd::More) return false;
  sent_ = std::move(step->next_cursor);
  ++page_;
  return true;
}

std::optional<Result<void>> ChangeFeedPages::write_arrived(cache::CacheStore& cache) {
  std::vector<ChangePage> group;
  std::optional<Error> failed;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !held_.empty() || failed_ || asked_all_; });
    group.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    held_.clear();
    // A request's error comes after every page handed over before it.
    failed = std::move(failed_);
    failed_.reset();
  }
  changed_.notify_all();  // room for more pages

  auto end = [&]() -> std::optional<Result<void>> {
    if (!group.empty()) {
      std::vector<cache::ChangePageWrite> writes;
      writes.reserve(group.size());
      for (const ChangePage& page : group) {
        writes.push_back(
            {&page.nodes, page.stored_cursor ? std::optional<std::string_view>(*page.stored_cursor) : std::nullopt});
      }
      if (auto written = cache.nodes().apply_change_pages(writes); !written) return written;
      // Only a group's last page may end the run: none is asked after it.
      switch (group.back().end) {
        case ChangeFeedEnd::More: break;
        case ChangeFeedEnd::Drained: return Result<void>{};
        case ChangeFeedEnd::Stalled: return fail("changes cursor did not advance");
        case ChangeFeedEnd::PageLimit: return fail("changes feed exceeded {} pages", kMaxChangePages);
      }
    }
    if (failed) return fail(std::move(*failed));
    if (group.empty()) return fail("change feed ended without its last page");
    return std::nullopt;
  }();
  if (end) stop();
  return end;
}

void ChangeFeedPages::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void ChangeFeedPages::asking_ended() {
  {
    std::lock_guard lock(mutex_);
    asked_all_ = true;
  }
  changed_.notify_all();
}

}  // namespace drive_core::sync
