// Folder refresh and the change feed against the fake cloud service.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "log.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using json = nlohmann::json;

using RefreshFolder = EngineTest;

TEST_F(RefreshFolder, FollowsPagesAndWritesEveryEntry) {
  cloud_.on_sequence("GET", kDrive + "tree",
                     {Reply{.body = tree_page("Jobs", {node("Jobs/b.pdf"), node("Jobs/A", "folder")}, 1, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/c.pdf")}, 2, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/a.pdf")}, 3, false)}});
  auto listed = engine_->refresh_folder("Jobs");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  std::vector<std::string> paths;
  for (const auto& n : *listed) paths.push_back(n.path);
  EXPECT_THAT(paths, ElementsAre("Jobs/b.pdf", "Jobs/A", "Jobs/c.pdf", "Jobs/a.pdf"));
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/tree?path=Jobs&page=1",
                                     "GET /api/v1/companies/c1/drive/tree?path=Jobs&page=2",
                                     "GET /api/v1/companies/c1/drive/tree?path=Jobs&page=3"));
  auto cached = engine_->list_cached_folder("Jobs");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 4u);
  EXPECT_EQ((*cached)[0].path, "Jobs/A");  // the cache orders folders first
}

TEST_F(RefreshFolder, PrunesOnlyChildrenNoLongerListed) {
  cache_node(node("Jobs/keep.pdf"));
  cache_node(node("Jobs/Old", "folder"));
  cache_node(node("Jobs/Old/deep.pdf"));
  cache_node(node("Other/x.pdf"));
  ASSERT_TRUE(cache_->upsert_node("Jobs/nopath", R"({"name":"nopath","type":"file"})").has_value());
  std::ofstream(root_ / "src") << "content";
  ASSERT_TRUE(cache_->mark_cached("Jobs/Old/deep.pdf", root_ / "src", "e").has_value());

  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {node("Jobs/keep.pdf")}, 1, false)});
  LogCapture logs;
  ASSERT_TRUE(engine_->refresh_folder("Jobs").has_value());

  EXPECT_TRUE(cache_->get_node("Jobs/keep.pdf")->has_value());
  EXPECT_FALSE(cache_->get_node("Jobs/Old")->has_value());
  EXPECT_FALSE(cache_->get_node("Jobs/Old/deep.pdf")->has_value());
  EXPECT_FALSE(cache_->has_content("Jobs/Old/deep.pdf"));
  EXPECT_TRUE(cache_->get_node("Other/x.pdf")->has_value());
  EXPECT_TRUE(cache_->get_node("Jobs/nopath")->has_value());  // no path text: left alone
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

  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("Jobs", {}, 1, false)});
  ASSERT_TRUE(engine_->refresh_folder("Jobs").has_value());
  EXPECT_FALSE(cache_->get_node("Jobs/keep.pdf")->has_value());
}

TEST_F(RefreshFolder, BadPagesChangeNothingBeyondWhatWasWritten) {
  struct Case {
    const char* what;
    Reply second_page;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"401 on page 2", Reply{.status = 401, .body = "x"}, ErrorKind::AuthExpired},
      {"server error", Reply{.status = 500, .body = "oops"}, ErrorKind::Json},
      {"undecodable record",
       Reply{.body = tree_page("Jobs", {node("Jobs/new.pdf"), {{"name", "x"}, {"path", "Jobs/x"}}}, 2, false)},
       ErrorKind::Json},
  };
  for (const Case& c : cases) {
    cache_node(node("Jobs/stale.pdf"));
    cloud_.on_sequence("GET", kDrive + "tree",
                       {Reply{.body = tree_page("Jobs", {node("Jobs/first.pdf")}, 1, true)}, c.second_page});
    go_offline();  // the refresh must leave the flag as it found it
    auto r = engine_->refresh_folder("Jobs");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().chain();
    EXPECT_TRUE(cache_->get_node("Jobs/first.pdf")->has_value()) << c.what;
    EXPECT_TRUE(cache_->get_node("Jobs/stale.pdf")->has_value()) << c.what;  // nothing pruned
    EXPECT_FALSE(cache_->get_node("Jobs/new.pdf")->has_value()) << c.what;   // bad page wholly dropped
    EXPECT_FALSE(engine_->is_online()) << c.what;
    EXPECT_FALSE(engine_->is_session_expired()) << c.what;  // a refresh notes nothing itself
  }
}

TEST_F(RefreshFolder, EmptyPagesThatAnnounceMoreAreReadThrough) {
  cloud_.on_sequence("GET", kDrive + "tree",
                     {Reply{.body = tree_page("Jobs", {}, 1, true)}, Reply{.body = tree_page("Jobs", {}, 2, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/a.pdf")}, 3, true)},
                      Reply{.body = tree_page("Jobs", {}, 4, true)},
                      Reply{.body = tree_page("Jobs", {node("Jobs/b.pdf"), node("Jobs/a.pdf", "file", {{"etag", "2"}})},
                                              5, false)}});
  auto listed = engine_->refresh_folder("Jobs");
  ASSERT_TRUE(listed.has_value()) << listed.error().chain();
  std::vector<std::string> paths;
  for (const auto& n : *listed) paths.push_back(n.path);
  EXPECT_EQ(cloud_.requests().size(), 5u);
  // A path listed twice stands once, at its first place, as last listed
  // (which is also what the cache keeps).
  EXPECT_THAT(paths, ElementsAre("Jobs/a.pdf", "Jobs/b.pdf"));
  EXPECT_EQ((*listed)[0].etag, "2");
}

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
    cloud_.clear_requests();
    cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
      const int page = std::stoi(r.query_value("page").value_or("0"));
      // A bound for the test itself: the listing must give up well before.
      if (page > 5000) return Reply{.status = 500, .body = "test gave up"};
      return Reply{.body = tree_page("Jobs", c.nodes(page), page, true)};
    });
    auto r = engine_->refresh_folder("Jobs");
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "folder listing did not advance") << c.what;
    EXPECT_TRUE(cache_->get_node("Jobs/stale.pdf")->has_value()) << c.what;  // nothing pruned
  }
}

using SyncChanges = EngineTest;

TEST_F(SyncChanges, SendsStoredCursorAndStoresTheNewOne) {
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({node("a.pdf")}, "c1", false)});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1"));
  EXPECT_EQ(cache_->get_cursor().value(), "c1");
  EXPECT_TRUE(cache_->get_node("a.pdf")->has_value());
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"idle", "", 0, 0, now_}));
}

TEST_F(SyncChanges, CursorRules) {
  ASSERT_TRUE(cache_->set_cursor("s").has_value());
  // Same cursor but drained: fine. No cursor with more pages: asked again without one.
  cloud_.on_sequence("GET", kDrive + "changes",
                     {Reply{.body = changes_page({node("a.pdf")}, std::nullopt, true)},
                      Reply{.body = changes_page({node("b.pdf")}, "s", false)}});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500&cursor=s",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500"));
  EXPECT_EQ(cache_->get_cursor().value(), "s");

  // A page that repeats its cursor with more to come is written, then refused.
  cloud_.clear_requests();
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({node("c.pdf")}, "s", true)});
  auto r = engine_->sync_changes();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "changes cursor did not advance");
  EXPECT_EQ(cloud_.requests().size(), 1u);
  EXPECT_TRUE(cache_->get_node("c.pdf")->has_value());
  EXPECT_EQ(engine_->status_snapshot().detail, "changes cursor did not advance");
  EXPECT_FALSE(engine_->is_online());
}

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
  EXPECT_EQ(cache_->get_cursor().value(), "cur100");
}

TEST_F(SyncChanges, APageTheCacheRefusesLeavesTheCursorBeforeIt) {
  // A trigger in the real database file refuses one row, as a full disk
  // would refuse the write.
  const auto exec = [this](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "cache" / "c1" / "drive.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN NEW.path = 'bad.pdf' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  cloud_.on("GET", kDrive + "changes", [](const RecordedRequest& r) {
    const std::string cursor = r.query_value("cursor").value_or("");
    if (cursor.empty()) return Reply{.body = changes_page({node("a.pdf")}, "c1", true)};
    if (cursor == "c1") return Reply{.body = changes_page({node("b.pdf"), node("bad.pdf"), node("c.pdf")}, "c2", true)};
    return Reply{.body = changes_page({node("d.pdf")}, "c3", false)};
  });
  auto r = engine_->sync_changes();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has(ErrorKind::Sqlite));
  // The page after the refused one was already asked for; its answer is dropped.
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c2"));
  EXPECT_EQ(cache_->get_cursor().value(), "c1");
  // The rows before the refused one stay, as a page written row by row would leave them.
  EXPECT_TRUE(cache_->get_node("a.pdf")->has_value());
  EXPECT_TRUE(cache_->get_node("b.pdf")->has_value());
  EXPECT_FALSE(cache_->get_node("c.pdf")->has_value());
  EXPECT_FALSE(cache_->get_node("d.pdf")->has_value());

  // Once the cache takes the page, the next run asks again from its cursor.
  exec("DROP TRIGGER refuse");
  cloud_.clear_requests();
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c1",
                                     "GET /api/v1/companies/c1/drive/changes?limit=500&cursor=c2"));
  EXPECT_EQ(cache_->get_cursor().value(), "c3");
  EXPECT_TRUE(cache_->get_node("c.pdf")->has_value());
  EXPECT_TRUE(cache_->get_node("d.pdf")->has_value());
}

TEST_F(SyncChanges, ExpiredSessionAndRecovery) {
  cloud_.on("GET", kDrive + "changes", Reply{.status = 401, .body = ""});
  ASSERT_FALSE(engine_->sync_changes().has_value());
  EXPECT_TRUE(engine_->is_session_expired());
  EXPECT_FALSE(engine_->is_online());
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, "session expired \u2014 sign in again");

  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({}, std::nullopt, false)});
  now_ += 99;
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_TRUE(engine_->is_online());
  EXPECT_EQ(engine_->status_snapshot().last_sync, now_);
  EXPECT_TRUE(engine_->is_session_expired());  // never cleared
}

}  // namespace
}  // namespace drive_core::testing
