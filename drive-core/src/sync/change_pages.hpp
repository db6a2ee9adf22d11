#pragma once
// The change feed followed by two sides: one asks the service for page
// after page, the other writes, in one commit, every page that has arrived
// since its last commit. When the disk is slower than the service, pages
// pile up while a commit flushes and the next commit takes them all; when
// it is not, each commit holds one page.
//
// The rules of the feed (which cursor a page stores, which cursor the next
// request sends, when the run ends) are decided page by page by
// change_page_step, a pure function; the asking side applies it and hands
// each page on with its decision, the writing side carries it out.
//
// ChangeFeedPages is shared by the two sides, each on its own thread (or
// both on one thread, taking turns); its methods may be called from either.
// It holds the pages asked for and not yet taken, at most `held` of them.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "cache/store.hpp"
#include "error.hpp"

namespace drive_core::sync {

// Largest number of change-feed pages one run follows.
inline constexpr int kMaxChangePages = 100;
// Pages asked ahead of the writes and held for them at most.
inline constexpr std::size_t kChangePagesHeld = 8;

// How the run goes on once a page is written.
enum class ChangeFeedEnd {
  More,       // the next page is asked for
  Drained,    // "has_more" false: the run succeeds
  Stalled,    // the cursor sent came back with more to come: the run fails
  PageLimit,  // the last page a run follows still had more: the run fails
};

// What one page of the feed decides.
struct ChangePageStep {
  // Stored with the page's entries, in the same commit; none leaves the
  // stored cursor as it was.
  std::optional<std::string> stored_cursor;
  // Sent with the next request (with More); none sends no cursor.
  std::optional<std::string> next_cursor;
  ChangeFeedEnd end = ChangeFeedEnd::More;
};

// The step after page `page` (from 0), asked for with the cursor `sent`,
// whose reply carried `cursor` and `has_more`.
ChangePageStep change_page_step(const std::optional<std::string>& sent, const std::optional<std::string>& cursor,
                                bool has_more, int page);

// A page handed from the asking side to the writing side, with each
// record's stored text (DriveNode::to_json) made by the asking side: the
// writing side waits for the disk at every commit and should do nothing else.
struct ChangePage {
  std::vector<api::DriveNode> nodes;
  std::vector<std::string> texts;  // one per node; empty when not made
  std::optional<std::string> stored_cursor;
  ChangeFeedEnd end = ChangeFeedEnd::More;
};

class ChangeFeedPages {
 public:
  using Ask = std::function<Result<api::ChangesResponse>(const std::optional<std::string>& cursor)>;

  // `sent` is the cursor of the first request (the stored one).
  ChangeFeedPages(Ask ask, std::optional<std::string> sent, std::size_t held = kChangePagesHeld);
  ChangeFeedPages(const ChangeFeedPages&) = delete;
  ChangeFeedPages& operator=(const ChangeFeedPages&) = delete;

  // Asking side. Sends the next request and hands its page (or its error)
  // over, after waiting for room among the pages held. False once there is
  // nothing more to ask: the feed ended, a request failed, or the writing
  // side stopped. Only the asking side calls it, one call at a time.
  bool ask_next();

  // Writing side. Waits until something has arrived (returns at once when
  // something has), then writes all arrived pages with one call of
  // NodeTable::apply_change_pages. None while the run goes on; else how
  // it ended: success, the write's error, the request's error (after the
  // pages before it are written), or the failure the last page decided.
  // After an end the asking side is told to stop.
  std::optional<Result<void>> write_arrived(cache::CacheStore& cache);

  // Tells the asking side to stop: it asks nothing more and hands nothing
  // over once the request under way (if any) has ended.
  void stop();

  // Asking side: nothing more will be asked, however the asking ended (an
  // exception included). A writing side still waiting then ends the run
  // with an error instead of waiting for good.
  void asking_ended();

 private:
  Ask ask_;
  std::optional<std::string> sent_;  // asking side only
  int page_ = 0;                     // asking side only
  const std::size_t held_max_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChangePage> held_;  // guarded by mutex_
  std::optional<Error> failed_;  // guarded by mutex_: a request's error, after held_
  bool asked_all_ = false;       // guarded by mutex_: nothing more will arrive
  bool stopped_ = false;         // guarded by mutex_: the writing side ended
};

}  // namespace drive_core::sync
