// Folder refresh and the change feed against the fake cloud service.
#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/records.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_table.hpp"
#include "cache/row_memo.hpp"
#include "engine_fixture.hpp"
#include "log.hpp"
#include "stored_node.hpp"
#include "sync/change_pages.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

using RefreshFolder = EngineTest;

// The last argument of tree_page decides whether another page is asked for: the first two pages
// pass true and the third passes false, so exactly three requests go out, numbered from page=1 in
// the query.
TEST_F(RefreshFolder, FollowsPagesAndWritesEveryEntry) {
  cloud_.on_sequence("GET", kDrive + "tree",
                     {Reply{.body = tree_page("Jobs", {node("Jobs/b.pdf"), node("Jobs/A", "folder")}, 1, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/c.pdf")}, 2, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/a.pdf")}, 3, false)}});
  // The listing that comes back keeps the order in which the entries arrived across pages (b.pdf,
  // A, c.pdf, a.pdf), even though the folder A came second.
  auto listed = engine_->refresh_folder("Jobs");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  std::vector<std::string> paths;
  for (const auto& n : *listed) paths.push_back(n.path);
  EXPECT_THAT(paths, ElementsAre("Jobs/b.pdf", "Jobs/A", "Jobs/c.pdf", "Jobs/a.pdf"));
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/tree?path=Jobs&page=1",
                                     "GET /api/v1/companies/c1/drive/tree?path=Jobs&page=2",
                                     "GET /api/v1/companies/c1/drive/tree?path=Jobs&page=3"));
  // Reading the cache afterwards shows that all four entries from the three pages were written,
  // but in the cache's own order rather than the arrival order the refresh returned.
  auto cached = engine_->list_cached_folder("Jobs");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 4u);
  EXPECT_EQ((*cached)[0].path, "Jobs/A");  // the cache orders folders first
}

// The cache starts with entries inside Jobs, one nested below a child folder, and one outside
// Jobs. A refresh that lists only keep.pdf must remove Jobs/Old together with everything under it.
TEST_F(RefreshFolder, PrunesOnlyChildrenNoLongerListed) {
  cache_node(node("Jobs/keep.pdf"));
  cache_node(node("Jobs/Old", "folder"));
  cache_node(node("Jobs/Old/deep.pdf"));
  cache_node(node("Other/x.pdf"));
  // This row is upserted under a key directly, with a record that has no path field, so pruning by
  // path text never matches it.
  ASSERT_TRUE(cache_->nodes().upsert_node("Jobs/nopath", R"({"name":"nopath","type":"file"})").has_value());
  // mark_cached needs a real file, so one is written here. That gives deep.pdf cached content, and
  // the test can then check that pruning its parent removes the content as well.
  std::ofstream(root_ / "src") << "content";
  ASSERT_TRUE(cache_->records().mark_cached("Jobs/Old/deep.pdf", root_ / "src", "e").has_value());

  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {node("Jobs/keep.pdf")}, 1, false)});
  // Logs are captured only around the refresh, so the count below sees only the prune messages
  // from this one call.
  LogCapture logs;
  ASSERT_TRUE(engine_->refresh_folder("Jobs").has_value());

  EXPECT_TRUE(stored_node(*cache_, "Jobs/keep.pdf").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Jobs/Old").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Jobs/Old/deep.pdf").has_value());
  EXPECT_FALSE(cache_->folder().has_content("Jobs/Old/deep.pdf"));
  EXPECT_TRUE(stored_node(*cache_, "Other/x.pdf").has_value());
  EXPECT_TRUE(stored_node(*cache_, "Jobs/nopath").has_value());  // no path text: left alone
  // Only one prune line is expected. It names Jobs/Old, so the nested deep.pdf is removed along
  // with its folder and gets no message of its own.
  int pruned = 0;
  for (const auto& e : logs.events()) {
    if (e.text.starts_with("pruning stale cached node")) {
      ++pruned;
      EXPECT_EQ(e.text, "pruning stale cached node Jobs/Old");
      EXPECT_EQ(e.target, "drive_core::sync");
      EXPECT_EQ(e.level, spdlog::level::info);
    }
  }
  EXPECT_EQ(pruned, 1);

  // A listing with no entries is taken as a real answer, not as missing data: it prunes the last
  // remaining child as well.
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {}, 1, false)});
  ASSERT_TRUE(engine_->refresh_folder("Jobs").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Jobs/keep.pdf").has_value());
}

// Each case serves a good first page and then a failing second one. The first page stays written,
// no pruning happens, and none of the failing page is kept.
TEST_F(RefreshFolder, BadPagesChangeNothingBeyondWhatWasWritten) {
  struct Case {
    const char* what;
    Reply second_page;
    ErrorKind kind;
  };
  // A 401 maps to AuthExpired, a 500 with a non-JSON body is reported with kind Json, and a record
  // that has only a name and a path fails to decode. That failed record takes the valid
  // Jobs/new.pdf beside it down too.
  const Case cases[] = {
      {"401 on page 2", Reply{.status = 401, .body = "x"}, ErrorKind::AuthExpired},
      {"server error", Reply{.status = 500, .body = "oops"}, ErrorKind::Json},
      {"undecodable record",
       Reply{.body = tree_page("Jobs", {node("Jobs/new.pdf"), {{"name", "x"}, {"path", "Jobs/x"}}}, 2, false)},
       ErrorKind::Json},
  };
  for (const Case& c : cases) {
    // The stale entry is upserted again on every pass, so each case checks on its own that a
    // failed refresh prunes nothing.
    cache_node(node("Jobs/stale.pdf"));
    cloud_.on_sequence("GET", kDrive + "tree",
                       {Reply{.body = tree_page("Jobs", {node("Jobs/first.pdf")}, 1, true)}, c.second_page});
    // Starting offline shows that a failed refresh does not flip the online flag either way. Even
    // the 401 case leaves the session flag unset, unlike sync_changes.
    go_offline();  // the refresh must leave the flag as it found it
    auto r = engine_->refresh_folder("Jobs");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().chain();
    EXPECT_TRUE(stored_node(*cache_, "Jobs/first.pdf").has_value()) << c.what;
    EXPECT_TRUE(stored_node(*cache_, "Jobs/stale.pdf").has_value()) << c.what;  // nothing pruned
    EXPECT_FALSE(stored_node(*cache_, "Jobs/new.pdf").has_value()) << c.what;   // bad page wholly dropped
    EXPECT_FALSE(engine_->is_online()) << c.what;
    EXPECT_FALSE(engine_->is_session_expired()) << c.what;  // a refresh notes nothing itself
  }
}

// Empty pages that still announce more pages are read through to the end; they do not stop the
// listing. Jobs/a.pdf arrives on page 3 and again, with etag 2, on page 5.
TEST_F(RefreshFolder, EmptyPagesThatAnnounceMoreAreReadThrough) {
  cloud_.on_sequence(
      "GET", kDrive + "tree",
      {Reply{.body = tree_page("Jobs", {}, 1, true)}, Reply{.body = tree_page("Jobs", {}, 2, true)},
       Reply{.body = tree_page("Jobs", {node("Jobs/a.pdf")}, 3, true)}, Reply{.body = tree_page("Jobs", {}, 4, true)},
       Reply{.body = tree_page("Jobs", {node("Jobs/b.pdf"), node("Jobs/a.pdf", "file", {{"etag", "2"}})}, 5, false)}});
  auto listed = engine_->refresh_folder("Jobs");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  std::vector<std::string> paths;
  for (const auto& n : *listed) paths.push_back(n.path);
  // All five pages were requested, the three empty ones included.
  EXPECT_EQ(cloud_.requests().size(), 5u);
  // A path listed twice stands once, at its first place, as last listed
  // (which is also what the cache keeps).
  EXPECT_THAT(paths, ElementsAre("Jobs/a.pdf", "Jobs/b.pdf"));
  // The kept entry carries the later page's etag even though it sits at the earlier page's place.
  EXPECT_EQ((*listed)[0].etag, "2");
}

// A listing keeps only the folder's own children, as the cached one does:
// the folder itself, the root, another folder's entries and paths that
// climb out are neither answered nor written, and one WARN counts them
// without naming any of their paths. The pages still go on to the end.
TEST_F(RefreshFolder, KeepsOnlyTheFoldersOwnChildren) {
  struct Case {
    std::string folder;
    // Each listed path gets a page of its own, and every page but the last announces more. So the
    // first case makes eleven requests and skips all eleven.
    std::vector<std::string> listed;  // a page each, in turn
    std::vector<std::string> kept;
  };
  const std::vector<std::string> hostile = {
      "",   "Docs", "Other/elsewhere", "/abs/path", "Docs/../../etc/passwd", "Docs/..", "Docs/.", "Docs/", "Docs//x",
      "..", "."};
  // Worked counts, one per case: Docs with five entries keeps three and skips two; a Docs/ folder
  // name with a trailing slash keeps Docs/a.pdf and drops Docs//b.pdf; the root keeps top.pdf and
  // Docs and skips four, including the grandchild Docs/a.pdf. A colon inside a name is kept.
  const Case cases[] = {
      {"Docs", hostile, {}},
      {"Docs",
       {"Docs/a.pdf", "Docs/../../etc/passwd", "Docs/Sub", "Other/elsewhere", "Docs/b:c.pdf"},
       {"Docs/a.pdf", "Docs/Sub", "Docs/b:c.pdf"}},
      {"Docs/", {"Docs/a.pdf", "Docs//b.pdf"}, {"Docs/a.pdf"}},
      {"", {"", "/abs", "..", "Docs/a.pdf", "top.pdf", "Docs"}, {"top.pdf", "Docs"}},
  };
  for (const Case& c : cases) {
    std::vector<Reply> pages;
    // The page numbers start at 1, and the more flag is true for every page except the last one.
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      pages.push_back(
          Reply{.body = tree_page(c.folder, {node(c.listed[i])}, static_cast<int>(i) + 1, i + 1 < c.listed.size())});
    }
    cloud_.on_sequence("GET", kDrive + "tree", pages);
    LogCapture logs;
    auto listed = engine_->refresh_folder(c.folder);
    ASSERT_TRUE(listed.has_value()) << c.folder << ": " << listed.error().chain();
    std::vector<std::string> paths;
    for (const auto& n : *listed) paths.push_back(n.path);
    EXPECT_EQ(paths, c.kept) << c.folder;
    // Skipped paths must also be missing from the cache, and that holds for the empty path too.
    // Kept paths must be present.
    for (const std::string& path : c.listed) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), path) != c.kept.end();
      EXPECT_EQ(stored_node(*cache_, path).has_value(), kept) << c.folder << ": " << path;
    }
    std::vector<std::string> warnings;
    for (const auto& e : logs.events()) {
      if (e.level == spdlog::level::warn) warnings.push_back(e.text);
    }
    // Exactly one WARN is expected per refresh. Its number is the listed count minus the kept
    // count, for example 11 for the hostile case.
    EXPECT_THAT(warnings, ElementsAre(fmt::format("folder listing skipped {} entries that are not the folder's "
                                                  "children",
                                                  c.listed.size() - c.kept.size())))
        << c.folder;
    // The cache is shared by all the cases, so the kept entries, which all sit under Docs or at
    // top.pdf, are removed before the next case starts.
    ASSERT_TRUE(cache_->delete_subtree("Docs").has_value());
    ASSERT_TRUE(cache_->delete_subtree("top.pdf").has_value());
  }
}

// A service that answers more=true forever must be refused with "folder listing did not advance",
// whether it repeats one page, sends nothing but empty pages, or alternates between two pages. The
// stale child must survive.
TEST_F(RefreshFolder, AServiceThatRepeatsItselfForeverIsRefused) {
  struct Case {
    const char* what;
    std::function<std::vector<json>(int page)> nodes;
  };
  const Case cases[] = {
      {"the same page", [](int) { return std::vector<json>{node("Jobs/a.pdf")}; }},
      {"empty pages", [](int) { return std::vector<json>{}; }},
      {"two pages in turn", [](int page) { return std::vector<json>{node(page % 2 ? "Jobs/a.pdf" : "Jobs/b.pdf")}; }},
  };
  for (const Case& c : cases) {
    cache_node(node("Jobs/stale.pdf"));
    // The request log is cleared, so each case starts counting from zero. The handler registered
    // below replaces the previous case's handler.
    cloud_.clear_requests();
    cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
      // The page number comes from the request's own query, and a missing page parameter reads as
      // 0.
      const int page = std::stoi(r.query_value("page").value_or("0"));
      // A bound for the test itself: the listing must give up well before.
      if (page > 5000) return Reply{.status = 500, .body = "test gave up"};
      return Reply{.body = tree_page("Jobs", c.nodes(page), page, true)};
    });
    auto r = engine_->refresh_folder("Jobs");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "folder listing did not advance") << c.what;
    EXPECT_TRUE(stored_node(*cache_, "Jobs/stale.pdf").has_value()) << c.what;  // nothing pruned
  }
}

using SyncChanges = EngineTest;

// The first run sends no cursor and stores the c1 that comes back. The second run sends cursor=c1.
// Both requests ask with limit=500.
TEST_F(SyncChanges, SendsStoredCursorAndStoresTheNewOne) {
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({node("a.pdf")}, "c1", false)});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1"));
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "c1");
  EXPECT_TRUE(stored_node(*cache_, "a.pdf").has_value());
  // After a run that succeeds, the status is idle with an empty detail, and the last sync time is
  // set to the fake clock's now_.
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"idle", "", 0, 0, now_}));
}

TEST_F(SyncChanges, CursorRules) {
  // The stored cursor s is sent on the first request. The page that comes back has no cursor but
  // announces more, so the next request goes out with no cursor at all instead of reusing s.
  ASSERT_TRUE(cache_->nodes().set_cursor("s").has_value());
  // Same cursor but drained: fine. No cursor with more pages: asked again without one.
  cloud_.on_sequence("GET", kDrive + "changes",
                     {Reply{.body = changes_page({node("a.pdf")}, std::nullopt, true)},
                      Reply{.body = changes_page({node("b.pdf")}, "s", false)}});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500&cursor=s",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500"));
  // The second page returns s and is drained. That page's cursor is stored, so s is what remains.
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "s");

  // A page that repeats its cursor with more to come is written, then refused.
  cloud_.clear_requests();
  // A page that returns the cursor just sent while still announcing more is a stall. Its rows are
  // written, no second request is made, and the run fails.
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({node("c.pdf")}, "s", true)});
  auto r = engine_->sync_changes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "changes cursor did not advance");
  EXPECT_EQ(cloud_.requests().size(), 1u);
  EXPECT_TRUE(stored_node(*cache_, "c.pdf").has_value());
  EXPECT_EQ(engine_->status_snapshot().detail, "changes cursor did not advance");
  // A stall counts as a failed sync. It takes the engine offline and puts its message in the
  // status detail.
  EXPECT_FALSE(engine_->is_online());
}

// Every page brings a fresh cursor and announces more, so only the page limit ends the feed. That
// means exactly 100 requests.
TEST_F(SyncChanges, StopsAfterAHundredPages) {
  int n = 0;
  cloud_.on("GET", kDrive + "changes", [&n](const RecordedRequest&) {
    ++n;
    return Reply{.body = changes_page({}, "cur" + std::to_string(n), true)};
  });
  auto r = engine_->sync_changes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "changes feed exceeded 100 pages");
  EXPECT_EQ(cloud_.requests().size(), 100u);
  // The hundredth page's cursor is still stored, so a later run resumes after it rather than
  // repeating the hundred pages.
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "cur100");
}

TEST_F(SyncChanges, APageTheCacheRefusesLeavesTheCursorBeforeIt) {
  // A trigger in the real database file refuses one row, as a full disk
  // would refuse the write.
  const auto exec = [this](const char* sql) {
    // A second connection is opened on the engine's own database file, so the trigger applies to
    // the engine's writes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "cache" / "c1" / "drive.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // Only inserts of bad.pdf are aborted. Every other row writes normally.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = 'bad.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The reply depends on the cursor sent: none gives page 1 (c1), c1 gives page 2 (c2) with
  // bad.pdf in the middle, and anything else gives the final page (c3).
  cloud_.on("GET", kDrive + "changes", [](const RecordedRequest& r) {
    const std::string cursor = r.query_value("cursor").value_or("");
    if (cursor.empty()) return Reply{.body = changes_page({node("a.pdf")}, "c1", true)};
    if (cursor == "c1") return Reply{.body = changes_page({node("b.pdf"), node("bad.pdf"), node("c.pdf")}, "c2", true)};
    return Reply{.body = changes_page({node("d.pdf")}, "c3", false)};
  });
  auto r = engine_->sync_changes();
  ASSERT_FALSE(r.has_value());
  // The Sqlite kind is found somewhere in the error chain; the test does not require it at the
  // top.
  EXPECT_TRUE(r.error().has(ErrorKind::Sqlite));
  // The page after the refused one was already asked for; its answer is dropped.
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c2"));
  // Page 2 failed, so its cursor c2 is never stored and the cursor stays at page 1's c1.
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "c1");
  // The rows before the refused one stay, as a page written row by row would leave them.
  EXPECT_TRUE(stored_node(*cache_, "a.pdf").has_value());
  EXPECT_TRUE(stored_node(*cache_, "b.pdf").has_value());
  // Writing stops at the refused row, so c.pdf, which comes after bad.pdf on the same page, is
  // never written.
  EXPECT_FALSE(stored_node(*cache_, "c.pdf").has_value());
  EXPECT_FALSE(stored_node(*cache_, "d.pdf").has_value());

  // Once the cache takes the page, the next run asks again from its cursor.
  exec("DROP TRIGGER refuse");
  cloud_.clear_requests();
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c2"));
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "c3");
  EXPECT_TRUE(stored_node(*cache_, "c.pdf").has_value());
  EXPECT_TRUE(stored_node(*cache_, "d.pdf").has_value());
}

TEST_F(SyncChanges, ExpiredSessionAndRecovery) {
  // A 401 on the changes feed marks the session as expired, takes the engine offline and sets the
  // error phase, which refresh_folder does not do.
  cloud_.on("GET", kDrive + "changes", Reply{.status = 401, .body = ""});
  ASSERT_FALSE(engine_->sync_changes().has_value());
  EXPECT_TRUE(engine_->is_session_expired());
  EXPECT_FALSE(engine_->is_online());
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, "session expired \u2014 sign in again");

  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({}, std::nullopt, false)});
  // The clock moves forward, so the last sync time checked below can only have come from this
  // second run.
  now_ += 99;
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_TRUE(engine_->is_online());
  EXPECT_EQ(engine_->status_snapshot().last_sync, now_);
  EXPECT_TRUE(engine_->is_session_expired());  // never cleared
}

// Every change sync announces "Checking for changes" when it starts, also
// while the drive is offline after an earlier failure; each failure then
// shows its own message until a sync succeeds.
TEST_F(SyncChanges, EveryRunShowsCheckingForChangesOfflineToo) {
  // The handler records the status at the moment each request arrives, which is partway through
  // each run.
  std::vector<sync::SyncStatusSnapshot> seen;  // the status as each request found it
  const Reply down{.status = 503, .body = "down"}, gateway{.status = 502, .body = "bad gateway"};
  const Reply up{.body = changes_page({}, std::nullopt, false)};
  std::vector<Reply> replies = {down, gateway, up, up};
  cloud_.on("GET", kDrive + "changes", [&](const RecordedRequest&) {
    seen.push_back(engine_->status_snapshot());
    // The reply is picked by how many requests have come in so far: 503, then 502, then two
    // successes.
    return replies[seen.size() - 1];
  });

  ASSERT_FALSE(engine_->sync_changes().has_value());  // online: the drive goes offline
  const sync::SyncStatusSnapshot first_failure = engine_->status_snapshot();
  ASSERT_FALSE(engine_->is_online());
  ASSERT_FALSE(engine_->sync_changes().has_value());  // offline, still failing
  const sync::SyncStatusSnapshot second_failure = engine_->status_snapshot();
  ASSERT_TRUE(engine_->sync_changes().has_value());  // offline, back
  ASSERT_TRUE(engine_->sync_changes().has_value());  // online again

  // The last sync time stays empty for the first three runs, because no run has succeeded yet when
  // their requests arrive.
  const sync::SyncStatusSnapshot checking{"syncing", "Checking for changes", 0, 0, std::nullopt};
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], checking);
  EXPECT_EQ(first_failure.phase, "error");
  EXPECT_EQ(seen[1], checking);
  EXPECT_EQ(second_failure.phase, "error");
  EXPECT_NE(second_failure.detail, first_failure.detail);  // the latest failure is the one shown
  EXPECT_EQ(seen[2], checking);
  // The fourth run starts after the third one succeeded, so its "checking" status already carries
  // that run's time.
  EXPECT_EQ(seen[3], (sync::SyncStatusSnapshot{"syncing", "Checking for changes", 0, 0, now_}));
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"idle", "", 0, 0, now_}));
}

// change_page_step takes the cursor sent, the cursor returned, the more flag and a zero-based page
// index. It decides which cursor to store, which one to send next and why the feed ends. Index 99
// is the hundredth page, where more pages give PageLimit but the cursor is still stored.
TEST(ChangePageStep, DecidesCursorsAndTheEndPageByPage) {
  using sync::ChangeFeedEnd;
  using Cursor = std::optional<std::string>;
  struct Case {
    const char* what;
    Cursor sent, cursor;
    bool has_more;
    int page;
    Cursor stored, next;
    ChangeFeedEnd end;
  };
  // Worked rows: a returned cursor equal to the one sent is Stalled while more pages are
  // announced, and nothing is stored. When drained, the same cursor is stored again. A page with
  // no cursor stores nothing.
  const Case cases[] = {
      {"first page", std::nullopt, "c1", true, 0, "c1", "c1", ChangeFeedEnd::More},
      {"new cursor", "c1", "c2", true, 5, "c2", "c2", ChangeFeedEnd::More},
      {"no cursor, more", "s", std::nullopt, true, 0, std::nullopt, std::nullopt, ChangeFeedEnd::More},
      {"no cursor, drained", "s", std::nullopt, false, 0, std::nullopt, std::nullopt, ChangeFeedEnd::Drained},
      {"same cursor, drained", "s", "s", false, 0, "s", std::nullopt, ChangeFeedEnd::Drained},
      {"same cursor, more", "s", "s", true, 0, std::nullopt, std::nullopt, ChangeFeedEnd::Stalled},
      {"a cursor after none sent", std::nullopt, "s", true, 3, "s", "s", ChangeFeedEnd::More},
      {"last page, more", "c98", "c99", true, 99, "c99", std::nullopt, ChangeFeedEnd::PageLimit},
      {"last page, drained", "c98", "c99", false, 99, "c99", std::nullopt, ChangeFeedEnd::Drained},
      {"last page, stalled", "c98", "c98", true, 99, std::nullopt, std::nullopt, ChangeFeedEnd::Stalled},
      {"page before the last", "c97", "c98", true, 98, "c98", "c98", ChangeFeedEnd::More},
  };
  for (const Case& c : cases) {
    const sync::ChangePageStep step = sync::change_page_step(c.sent, c.cursor, c.has_more, c.page);
    EXPECT_EQ(step.stored_cursor, c.stored) << c.what;
    EXPECT_EQ(step.next_cursor, c.next) << c.what;
    EXPECT_EQ(step.end, c.end) << c.what;
  }
}

// The nodes and the cursor of a database file, row by row.
std::vector<std::string> stored_state(const std::filesystem::path& db_path) {
  // Failures here are recorded with EXPECT, not ASSERT, so the function still returns whatever
  // rows it collected.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::vector<std::string> rows;
  // Each row becomes its columns joined and ended by '|', with SQL NULL written as NULL. Returning
  // 0 lets sqlite3_exec go on to the next row.
  const auto collect = [](void* out, int columns, char** values, char**) {
    std::string row;
    for (int i = 0; i < columns; ++i) row += std::string(values[i] ? values[i] : "NULL") + "|";
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  // Both statements run in one call, and their rows land in one vector. The ORDER BY clauses keep
  // the comparison between two databases independent of insertion order.
  EXPECT_EQ(sqlite3_exec(db, "SELECT * FROM nodes ORDER BY path; SELECT * FROM sync_state ORDER BY key", collect, &rows,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  return rows;
}

void exec_on(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  // This is an ASSERT inside a void helper: on failure it returns from the helper, while the
  // calling test goes on.
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The file change counter of the database header: one more for every
// commit that changed the file.
std::uint32_t commits_of(const std::filesystem::path& db_path) {
  // A stamp that is not available reads as 0.
  return cache::RowMemo(fs_util::Fd(::open(db_path.c_str(), O_RDONLY | O_CLOEXEC))).stamp().value_or(0);
}

using ChangeFeedGroups = EngineTest;

// The same feed written page by page (each page written before the next is
// asked for) and with every page arrived before the first write (one
// group): the same outcome, the same stored rows and
// cursor; a group that is written whole is one commit.
TEST_F(ChangeFeedGroups, AGroupLeavesWhatPageByPageWritesLeave) {
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::string outcome;  // "" for success, else the error's message
    std::optional<std::string> cursor;
    std::vector<std::string> present, absent;
    std::uint32_t group_commits;  // a failed group is rolled back, then written page by page
  };
  // Every one of the hundred pages has a new cursor and announces more. That drives the feed into
  // its page limit with cur100 as the last cursor.
  std::vector<Reply> hundred;
  for (int k = 1; k <= 100; ++k) {
    hundred.push_back(Reply{.body = changes_page({node(fmt::format("p{}.pdf", k))}, fmt::format("cur{}", k), true)});
  }
  // Worked case: from s, a page with no cursor stores nothing, s is then stored, and t is stored
  // last. In the stall case, b.pdf is written before the repeated c1 is refused. The refused-row
  // case counts two commits in grouped mode, while the rollback case leaves only a.pdf.
  const Case cases[] = {
      {"cursor rules",
       {Reply{.body = changes_page({node("a.pdf")}, std::nullopt, true)},
        Reply{.body = changes_page({node("b.pdf")}, "s", true)},
        Reply{.body = changes_page({node("c.pdf"), node("a.pdf", "file", {{"etag", "2"}})}, "t", false)}},
       "",
       "t",
       {"a.pdf", "b.pdf", "c.pdf"},
       {},
       1},
      {"the last pages carry no cursor",
       {Reply{.body = changes_page({node("a.pdf")}, "c1", true)},
        Reply{.body = changes_page({node("b.pdf")}, std::nullopt, true)},
        Reply{.body = changes_page({}, std::nullopt, false)}},
       "",
       "c1",
       {"a.pdf", "b.pdf"},
       {},
       1},
      {"a stall inside the group",
       {Reply{.body = changes_page({node("a.pdf")}, "c1", true)},
        Reply{.body = changes_page({node("b.pdf")}, "c1", true)}},
       "changes cursor did not advance",
       "c1",
       {"a.pdf", "b.pdf"},
       {},
       1},
      {"a refused row in the second page",
       {Reply{.body = changes_page({node("a.pdf")}, "c1", true)},
        Reply{.body = changes_page({node("b.pdf"), node("bad.pdf"), node("c.pdf")}, "c2", true)},
        Reply{.body = changes_page({node("d.pdf")}, "c3", false)}},
       "refused",
       "c1",
       {"a.pdf", "b.pdf"},
       {"bad.pdf", "c.pdf", "d.pdf"},
       2},
      // As a full disk does, the failing row takes its whole transaction back.
      {"a row that rolls back its transaction, in the second page",
       {Reply{.body = changes_page({node("a.pdf")}, "c1", true)},
        Reply{.body = changes_page({node("b.pdf"), node("gone.pdf"), node("c.pdf")}, "c2", true)},
        Reply{.body = changes_page({node("d.pdf")}, "c3", false)}},
       "rolled back",
       "c1",
       {"a.pdf"},
       {"b.pdf", "gone.pdf", "c.pdf", "d.pdf"},
       1},
      {"a request that fails after two pages",
       {Reply{.body = changes_page({node("a.pdf")}, "c1", true)},
        Reply{.body = changes_page({node("b.pdf")}, "c2", true)}, Reply{.status = 503, .body = "down"}},
       "*",
       "c2",
       {"a.pdf", "b.pdf"},
       {},
       1},
      {"a hundred pages", hundred, "changes feed exceeded 100 pages", "cur100", {"p1.pdf", "p100.pdf"}, {}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> states;
    for (const bool grouped : {false, true}) {
      // The directory name is built from the case index and the mode, so every run opens a fresh
      // database.
      const auto dir = root_ / fmt::format("{}-{}", &c - cases, grouped);
      auto store = cache::CacheStore::open(dir);
      ASSERT_TRUE(store.has_value()) << store.error().chain();
      // Both modes start from the stored cursor s, so the first request and the stored result are
      // the same in both.
      ASSERT_TRUE((*store)->nodes().set_cursor("s").has_value());
      // bad.pdf aborts only its own statement, while gone.pdf raises ROLLBACK and takes back the
      // whole transaction.
      exec_on(dir / "drive.db",
              "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = 'bad.pdf' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
              "CREATE TRIGGER roll_back BEFORE INSERT ON nodes WHEN NEW.path = 'gone.pdf' "
              "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END");
      cloud_.clear_requests();
      cloud_.on_sequence("GET", kDrive + "changes", c.replies);
      // held is set to the number of replies, so in grouped mode every page can be asked for
      // before the first write.
      sync::ChangeFeedPages pages([this](const auto& cursor) { return api_->changes_page(cursor); },
                                  (*store)->nodes().get_cursor().value(), /*held=*/c.replies.size());
      const std::uint32_t commits_before = commits_of(dir / "drive.db");
      std::optional<Result<void>> end;
      if (grouped) {
        // In grouped mode, pages are asked for until ask_next returns false. Then a single
        // write_arrived must produce the end.
        while (pages.ask_next()) {
        }
        end = pages.write_arrived(**store);
        EXPECT_EQ(commits_of(dir / "drive.db"), commits_before + c.group_commits) << c.what;
      } else {
        // Page by page means one ask and one write, repeated. write_arrived gives no value until
        // the feed has ended.
        while (!end) {
          pages.ask_next();
          end = pages.write_arrived(**store);
        }
      }
      ASSERT_TRUE(end.has_value()) << c.what;
      if (c.outcome.empty()) {
        EXPECT_TRUE(end->has_value()) << c.what << ": " << end->error().chain();
      } else {
        ASSERT_FALSE(end->has_value()) << c.what;
        if (c.outcome != "*") {
          EXPECT_EQ(end->error().message(), c.outcome) << c.what;
        }
      }
      EXPECT_EQ((*store)->nodes().get_cursor().value(), c.cursor) << c.what;
      for (const std::string& path : c.present) EXPECT_TRUE(stored_node(**store, path).has_value()) << c.what << path;
      for (const std::string& path : c.absent) EXPECT_FALSE(stored_node(**store, path).has_value()) << c.what << path;
      // The store is closed before its file is read through a separate connection, so the state
      // read back is what is on disk.
      store->reset();
      const std::vector<std::string> state = stored_state(dir / "drive.db");
      // The page-by-page run comes first and sets the expected rows. The grouped run must match
      // them exactly.
      if (!grouped) {
        states = state;
      } else {
        EXPECT_EQ(state, states) << c.what;
      }
    }
  }
}

// A change page's rows are those of the same records written as a listing
// writes them (each text made as its row is written), whether the pages go
// one per commit or together in one: the same text, in every column, for
// every record of the page.
TEST_F(ChangeFeedGroups, PagesStoreTheRowsAListingStores) {
  // The records vary the fields, including a null size, a path with a non-ASCII letter, a space
  // and quotes, and a.pdf updated again on the second page.
  const std::vector<std::vector<json>> pages = {
      {node("Jobs", "folder"),
       node("Jobs/a.pdf", "file",
            {{"etag", "e1"}, {"size", 12}, {"mime_type", "application/pdf"}, {"updated_at", "2026-12-01T10:00:00Z"}}),
       node("Jobs/b.pdf", "file", {{"scope", "company"}, {"size", nullptr}})},
      {node("Jobs/Ré sumé \"q\".dxf", "file", {{"etag", "e2"}}), node("Jobs/a.pdf", "file", {{"etag", "e3"}})},
  };
  std::vector<Reply> replies;
  for (std::size_t k = 0; k < pages.size(); ++k) {
    replies.push_back(Reply{.body = changes_page(pages[k], fmt::format("c{}", k + 1), k + 1 < pages.size())});
  }

  // The reference database gets the same records, parsed from the same reply bodies and upserted
  // directly as a listing would write them, plus the final cursor c2.
  auto reference = cache::CacheStore::open(root_ / "reference");
  ASSERT_TRUE(reference.has_value()) << reference.error().chain();
  for (const Reply& reply : replies) {
    auto records = api::parse_api_envelope<api::ChangesResponse>(reply.body);
    ASSERT_TRUE(records.has_value() && records->data.has_value());
    ASSERT_TRUE((*reference)->nodes().upsert_node_records(records->data->nodes).has_value());
  }
  ASSERT_TRUE((*reference)->nodes().set_cursor(fmt::format("c{}", pages.size())).has_value());
  reference->reset();
  const std::vector<std::string> expected = stored_state(root_ / "reference" / "drive.db");
  // Jobs, Jobs/a.pdf, Jobs/b.pdf and the quoted path make four node rows, and the cursor makes one
  // sync_state row.
  ASSERT_EQ(expected.size(), 5u);  // four paths and the cursor

  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "one commit" : "a commit per page");
    const auto dir = root_ / fmt::format("feed-{}", grouped);
    auto store = cache::CacheStore::open(dir);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    cloud_.on_sequence("GET", kDrive + "changes", replies);
    sync::ChangeFeedPages feed([this](const auto& cursor) { return api_->changes_page(cursor); }, std::nullopt,
                               /*held=*/replies.size());
    std::optional<Result<void>> end;
    // The outer loop repeats until an end is produced. In grouped mode, everything that can be
    // held is asked for before each write.
    while (!end) {
      if (grouped) {
        while (feed.ask_next()) {
        }
      } else {
        feed.ask_next();
      }
      end = feed.write_arrived(**store);
    }
    ASSERT_TRUE(end->has_value()) << end->error().chain();
    store->reset();
    EXPECT_EQ(stored_state(dir / "drive.db"), expected);
  }
}

// With the database held by another writer, the pages that arrive meanwhile
// pile up (as they do while a slow disk flushes) and go into one commit;
// the requests, the rows and the cursor are those of page-by-page writes.
TEST_F(ChangeFeedGroups, PagesThatArriveDuringACommitGoIntoTheNextOne) {
  constexpr int kPages = 20;
  // The page index comes from the cursor's digits, and a missing cursor reads as c0. So page k
  // returns n{k}.pdf with cursor c{k+1}, and more while k+1 is below 20.
  cloud_.on("GET", kDrive + "changes", [](const RecordedRequest& r) {
    const int k = std::stoi(r.query_value("cursor").value_or("c0").substr(1));
    return Reply{.body = changes_page({node(fmt::format("n{}.pdf", k))}, fmt::format("c{}", k + 1), k + 1 < kPages)};
  });
  const auto db_path = root_ / "cache" / "c1" / "drive.db";
  // BEGIN IMMEDIATE takes the write lock on a separate connection, so the engine's first write has
  // to wait until it is released.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The commit counter is read while the lock is held, so it counts only the engine's own commits
  // that come later.
  const std::uint32_t commits_before = commits_of(db_path);
  // The sync runs on another thread, because it blocks behind the held lock.
  auto synced = std::async(std::launch::async, [this] { return engine_->sync_changes(); });
  // The first write waits for the holder; meanwhile the asking side fills
  // the pages it may hold and asks for one more.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // This waits, for at most four seconds, until the first page being written, the held pages and
  // one more request have all arrived.
  while (cloud_.requests().size() < 1 + sync::kChangePagesHeld + 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(cloud_.requests().size(), 1 + sync::kChangePagesHeld + 1);
  // Committing the lock-holding transaction, which wrote nothing, lets the engine's waiting write
  // go ahead.
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  auto result = synced.get();
  ASSERT_TRUE(result.has_value()) << result.error().chain();

  // The request sequence must match a page-by-page run: no cursor first, then c1 through c19,
  // twenty requests in all.
  std::vector<std::string> expected;
  expected.push_back("GET /api/v1/companies/c1/drive/changes?limit=500");
  for (int k = 1; k < kPages; ++k)
    expected.push_back(fmt::format("GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c{}", k));
  EXPECT_EQ(targets(), expected);
  EXPECT_EQ(cache_->nodes().get_cursor().value(), fmt::format("c{}", kPages));
  for (int k = 0; k < kPages; ++k) EXPECT_TRUE(stored_node(*cache_, fmt::format("n{}.pdf", k)).has_value()) << k;
  // At least the held pages went into one commit.
  EXPECT_LE(commits_of(db_path) - commits_before, static_cast<std::uint32_t>(kPages) - (sync::kChangePagesHeld - 1));
}

}  // namespace
}  // namespace drive_core::testing
