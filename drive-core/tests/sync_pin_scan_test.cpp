// The pieces of an offline copy: each file's need, the listing digests that
// let an unchanged folder skip its settling, the folders a pass takes as
// current unread, and what a pass over an unchanged tree must still see.
#include <algorithm>
#include <filesystem>
#include <atomic>
#include <functional>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/child_listing.hpp"
#include "cache/content_stamp.hpp"
#include "cache/node_lookups.hpp"
#include "cache/node_table.hpp"
#include "engine_fixture.hpp"
#include "log.hpp"
#include "sync/file_needs.hpp"
#include "sync/listing_memo.hpp"
#include "sync/offline_copy.hpp"
#include "sync/vouched_folders.hpp"

namespace drive_core::testing {
namespace {

using json = nlohmann::json;
using sync::Need;

TEST(FileNeeds, TheRuleTable) {
  struct Case {
    bool present;
    std::optional<std::string_view> listed, stored;
    Need need;
  };
  const Case cases[] = {
      {false, "e1", "e1", Need::Missing},  // no content: fetched whatever the rows say
      {false, std::nullopt, std::nullopt, Need::Missing},
      {true, std::nullopt, std::nullopt, Need::Current},  // nothing to compare
      {true, std::nullopt, "e1", Need::Current},
      {true, "e1", "e1", Need::Current},
      {true, "e2", "e1", Need::Stale},
      {true, "e1", std::nullopt, Need::Stale},  // stored without an etag, listed with one
      {true, "", std::nullopt, Need::Stale},    // an empty etag is an etag
      {true, "E1", "e1", Need::Stale},          // compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.present << " listed " << c.listed.value_or("-") << " stored "
                                      << c.stored.value_or("-"));
    EXPECT_EQ(sync::need_of(c.present, c.listed, c.stored), c.need);
  }
}

// Every field of every entry, its presence and the entries' order change
// the digest; the same listing gives the same digest.
TEST(ListingMemo, EveryChangeOfAListingChangesItsDigest) {
  api::DriveNode file{.name = "a.pdf",
                      .path = "P/a.pdf",
                      .type = "file",
                      .entity_type = "project_file",
                      .entity_id = "e1",
                      .scope = "company",
                      .mime_type = "application/pdf",
                      .size = 3,
                      .etag = "v1",
                      .updated_at = "2026-01-01T00:00:00Z",
                      .created_at = "2025-01-01T00:00:00Z"};
  api::DriveNode folder{.name = "S", .path = "P/S", .type = "folder"};
  const std::vector<api::DriveNode> base{file, folder};
  const std::string digest = sync::listing_digest(base);
  EXPECT_EQ(sync::listing_digest(std::vector<api::DriveNode>{file, folder}), digest);

  using Edit = std::function<void(std::vector<api::DriveNode>&)>;
  const std::map<std::string, Edit> edits{
      {"name", [](auto& l) { l[0].name = "A.pdf"; }},
      {"path", [](auto& l) { l[0].path = "P/b.pdf"; }},
      {"kind", [](auto& l) { l[0].type = "folder"; }},
      {"entity type", [](auto& l) { l[0].entity_type = "company_media"; }},
      {"entity id", [](auto& l) { l[0].entity_id = "e2"; }},
      {"scope", [](auto& l) { l[0].scope.reset(); }},
      {"mime type", [](auto& l) { l[0].mime_type = "image/png"; }},
      {"size", [](auto& l) { l[0].size = 4; }},
      {"size gone", [](auto& l) { l[0].size.reset(); }},
      {"etag", [](auto& l) { l[0].etag = "v2"; }},
      {"etag empty", [](auto& l) { l[0].etag = ""; }},
      {"etag gone", [](auto& l) { l[0].etag.reset(); }},
      {"updated", [](auto& l) { l[0].updated_at = "2026-01-02T00:00:00Z"; }},
      {"created", [](auto& l) { l[0].created_at.reset(); }},
      {"child added", [](auto& l) { l.push_back(api::DriveNode{.name = "c", .path = "P/c", .type = "file"}); }},
      {"child removed", [](auto& l) { l.pop_back(); }},
      {"order", [](auto& l) { std::swap(l[0], l[1]); }},
      // Texts that would run together without their lengths.
      {"texts shifted",
       [](auto& l) {
         l[1].name = "S" + l[1].path;
         l[1].path = "";
       }},
  };
  for (const auto& [what, edit] : edits) {
    std::vector<api::DriveNode> changed = base;
    edit(changed);
    EXPECT_NE(sync::listing_digest(changed), digest) << what;
  }
}

TEST(ListingMemo, ASettledListingIsSkippedOnlyWhenNothingElseWroteSince) {
  const std::string digest = "d1";
  struct Case {
    const char* what;
    std::optional<sync::RecordedListing> recorded;
    std::string_view now;
    std::uint64_t writes_now, own;
    bool skipped;
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, "d1", 5, 0, false},
      {"same digest, no write", sync::RecordedListing{digest, 5}, "d1", 5, 0, true},
      {"same digest, only our batches", sync::RecordedListing{digest, 5}, "d1", 8, 3, true},
      {"another digest", sync::RecordedListing{digest, 5}, "d2", 5, 0, false},
      {"another writer", sync::RecordedListing{digest, 5}, "d1", 6, 0, false},
      {"another writer beside our batches", sync::RecordedListing{digest, 5}, "d1", 9, 3, false},
      {"our batch still under way", sync::RecordedListing{digest, 5}, "d1", 6, 0, false},
      {"a store opened anew counts from 0", sync::RecordedListing{digest, 5}, "d1", 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::listing_settled_already(c.recorded, c.now, c.writes_now, c.own), c.skipped) << c.what;
  }
}

// A removal of a subtree matches paths without regard to ASCII case: it
// reaches a folder taken as current when the folder is the removed path or
// lies below it, either in any case.
TEST(VouchedFolders, ARemovalReachesTheFoldersItsPatternCovers) {
  sync::VouchedFolders folders;
  EXPECT_FALSE(folders.reached_by_removal_of("P"));
  folders.add("P/Docs/Sub");
  folders.add("Q/a");
  const std::pair<const char*, bool> cases[] = {
      {"P/Docs/Sub", true}, {"P/docs/sub", true},    {"P/DOCS", true}, {"p", true},
      {"Q/A", true},        {"P/Docs/Sub/x", false}, {"P/Doc", false}, {"P/Docs/Subway", false},
      {"P/Docs/", false},   {"Q/ab", false},         {"R", false},
  };
  for (const auto& [removed, reached] : cases) EXPECT_EQ(folders.reached_by_removal_of(removed), reached) << removed;
}

using PinScan = EngineTest;

// A tree pinned and passed over unchanged (so that its listings are all
// recorded as settled), then changed on the service or in the cache: the
// next pass sees every change.
TEST_F(PinScan, EveryChangeAfterUnchangedPassesIsSeen) {
  struct Case {
    const char* what;
    // Changes the listings (folder -> entries) or the cache before the pass.
    std::function<void(const std::string& root, std::map<std::string, std::vector<json>>& tree)> change;
    // Checks the cache after the pass.
    std::function<void(const std::string& root)> check;
  };
  const auto file_b = [](const std::string& root, json extra = json::object()) {
    json b = node(root + "/S/b.pdf", "file", {{"etag", "b1"}, {"size", 7}});
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  const auto stored = [this](const std::string& path) { return cache_->lookups().get_node_record(path).value(); };
  const std::vector<Case> cases{
      {"nothing", [](auto&, auto&) {},
       [&](const std::string& root) { EXPECT_EQ(stored(root + "/S/b.pdf")->etag, "b1"); }},
      {"etag",
       [&](const std::string& root, auto& tree) {
         tree[root + "/S"] = {file_b(root, {{"etag", "b2"}})};
       },
       [&](const std::string& root) {
         EXPECT_EQ(stored(root + "/S/b.pdf")->etag, "b2");
         EXPECT_EQ(cache_->records().cached_etag(root + "/S/b.pdf").value(), "b2");
       }},
      {"name",
       [&](const std::string& root, auto& tree) {
         tree[root + "/S"] = {file_b(root, {{"name", "B.pdf"}})};
       },
       [&](const std::string& root) { EXPECT_EQ(stored(root + "/S/b.pdf")->name, "B.pdf"); }},
      {"size",
       [&](const std::string& root, auto& tree) {
         tree[root + "/S"] = {file_b(root, {{"size", 9}})};
       },
       [&](const std::string& root) { EXPECT_EQ(stored(root + "/S/b.pdf")->size, 9); }},
      {"kind", [&](const std::string& root, auto& tree) { tree[root + "/S"] = {node(root + "/S/b.pdf", "folder")}; },
       [&](const std::string& root) { EXPECT_TRUE(stored(root + "/S/b.pdf")->is_folder()); }},
      {"child added",
       [&](const std::string& root, auto& tree) { tree[root + "/S"].push_back(node(root + "/S/c.pdf")); },
       [&](const std::string& root) {
         EXPECT_TRUE(stored(root + "/S/c.pdf").has_value());
         EXPECT_TRUE(cache_->folder().has_content(root + "/S/c.pdf"));
       }},
      {"child removed", [&](const std::string& root, auto& tree) { tree[root + "/S"].clear(); },
       [&](const std::string& root) {
         EXPECT_FALSE(stored(root + "/S/b.pdf").has_value());
         EXPECT_FALSE(cache_->folder().has_content(root + "/S/b.pdf"));
       }},
      {"content file gone",
       [&](const std::string& root, auto&) {
         std::filesystem::remove(cache_->folder().content_path(root + "/S/b.pdf"));
       },
       [&](const std::string& root) { EXPECT_TRUE(cache_->folder().has_content(root + "/S/b.pdf")); }},
      {"row written by another writer",
       [&](const std::string& root, auto&) {
         auto other = api::DriveNode::from_json_value(file_b(root, {{"etag", "zz"}})).value();
         ASSERT_TRUE(cache_->nodes().upsert_node_records({other}).has_value());
       },
       [&](const std::string& root) { EXPECT_EQ(stored(root + "/S/b.pdf")->etag, "b1"); }},
      {"stored content of another version",
       [&](const std::string& root, auto&) {
         std::ofstream(root_ / "old") << "old";
         ASSERT_TRUE(cache_->records().mark_cached(root + "/S/b.pdf", root_ / "old", "b0").has_value());
       },
       [&](const std::string& root) {
         EXPECT_EQ(cache_->records().cached_etag(root + "/S/b.pdf").value(), "b1");
         EXPECT_EQ(read(cache_->folder().content_path(root + "/S/b.pdf")), "content");
       }},
  };
  std::map<std::string, std::vector<json>> tree;
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    std::vector<json> nodes;
    if (auto listed = tree.find(path); listed != tree.end()) nodes = listed->second;
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  // The passes' stamps of the content folder come as if a while after the
  // changes before them, so that the unchanged passes vouch for them.
  cache_->folder().set_stamp_clock([] { return cache::wall_clock_ns() + std::int64_t{5'000'000'000}; });
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string root = "P" + std::to_string(k);
    tree[root] = {node(root + "/a.pdf", "file", {{"etag", "a1"}}), node(root + "/S", "folder")};
    tree[root + "/S"] = {file_b(root)};
    for (const std::string name : {"/a.pdf", "/S/b.pdf", "/S/c.pdf"}) {
      cloud_.on("GET", content_url(node(root + name)), Reply{.body = "content"});
    }
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(engine_->cache_folder(root).has_value()) << pass;
    c.change(root, tree);
    ASSERT_TRUE(engine_->cache_folder(root).has_value());
    c.check(root);
    EXPECT_TRUE(cache_->folder().has_content(root + "/a.pdf"));
  }
}

// Once a pass has found a tree's stored contents current and nothing has
// written them since, the next pass takes the files of its unchanged
// listings as current without reading a thing for them. It still fetches
// every file whose content went or changed, however that happened.
TEST_F(PinScan, APassThatTakesFilesAsCurrentUnreadStillFetchesWhatWentOrChanged) {
  struct Case {
    const char* what;
    // Changes the listings (folder -> entries) or the cache before the pass.
    std::function<void(const std::string& root, std::map<std::string, std::vector<json>>& tree)> change;
    std::vector<std::string> fetched;  // the files below the root the pass downloads
  };
  const auto content_folder_of = [this](const std::string& path) {
    return cache_->folder().content_path(path).parent_path();
  };
  const std::vector<Case> cases{
      {"nothing", [](auto&, auto&) {}, {}},
      {"a content file removed behind the store",
       [&](const std::string& root, auto&) {
         std::filesystem::remove(cache_->folder().content_path(root + "/S/b.pdf"));
       },
       {"/S/b.pdf"}},
      {"a content folder removed behind the store",
       [&](const std::string& root, auto&) { std::filesystem::remove_all(content_folder_of(root + "/a.pdf")); },
       {"/a.pdf"}},
      {"another version stored meanwhile",
       [&](const std::string& root, auto&) {
         std::ofstream(root_ / "old") << "old";
         ASSERT_TRUE(cache_->records().mark_cached(root + "/S/b.pdf", root_ / "old", "b0").has_value());
       },
       {"/S/b.pdf"}},
      {"the contents evicted",
       [&](const std::string& root, auto&) { ASSERT_TRUE(cache_->unpin(root).has_value()); },
       {"/Docs/Sub/f.pdf", "/S/b.pdf", "/a.pdf"}},
      {"a file added to one listing",
       [](const std::string& root, auto& tree) { tree[root + "/S"].push_back(node(root + "/S/c.pdf")); },
       {"/S/c.pdf"}},
      {"an etag changed on the service",
       [](const std::string& root, auto& tree) {
         tree[root + "/S"] = {node(root + "/S/b.pdf", "file", {{"etag", "b2"}})};
       },
       {"/S/b.pdf"}},
      // Removing docs/sub also removes what is stored under Docs/Sub, a
      // folder listed (and taken as current) earlier in the same pass.
      {"a removal that reaches a folder taken as current",
       [](const std::string& root, auto& tree) { tree[root + "/docs"].clear(); },
       {"/Docs/Sub/f.pdf"}},
      {"a removal that reaches a folder listed after it",
       [](const std::string& root, auto& tree) {
         std::swap(tree[root][2], tree[root][3]);  // docs, then Docs
         tree[root + "/docs"].clear();
       },
       {"/Docs/Sub/f.pdf"}},
  };
  std::map<std::string, std::vector<json>> tree;
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    std::vector<json> nodes;
    if (auto listed = tree.find(path); listed != tree.end()) nodes = listed->second;
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  cache_->folder().set_stamp_clock([] { return cache::wall_clock_ns() + std::int64_t{5'000'000'000}; });
  api::ApiClient api(cloud_.base_url(), kToken, "c1");
  sync::SyncStatus status;
  sync::ListingMemo memo;
  std::atomic<bool> online{true}, expired{false}, stop{false};
  const sync::WorkerThread::Starter start_thread;  // plain threads
  const auto pass = [&](const std::string& root) {
    return sync::OfflineCopy(sync::CopySession{api, cache_, status, memo, online, expired, stop, start_thread})
        .run(root, {});
  };
  const std::vector<std::string> files = {"/a.pdf", "/S/b.pdf", "/S/c.pdf", "/Docs/Sub/f.pdf"};
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string root = "V" + std::to_string(k);
    // Scanned in the order Docs, Docs/Sub, docs, docs/sub, S: the last
    // listed folder first.
    tree[root] = {node(root + "/a.pdf", "file", {{"etag", "a1"}}), node(root + "/S", "folder"),
                  node(root + "/docs", "folder"), node(root + "/Docs", "folder")};
    tree[root + "/S"] = {node(root + "/S/b.pdf", "file", {{"etag", "b1"}})};
    tree[root + "/docs"] = {node(root + "/docs/sub", "folder")};
    tree[root + "/Docs"] = {node(root + "/Docs/Sub", "folder")};
    tree[root + "/Docs/Sub"] = {node(root + "/Docs/Sub/f.pdf", "file", {{"etag", "f1"}})};
    for (const std::string& name : files) cloud_.on("GET", content_url(node(root + name)), Reply{.body = "content"});
    // The pin, then a pass that finds everything current: the next may
    // take it as current unread.
    for (int p = 0; p < 2; ++p) ASSERT_TRUE(pass(root).has_value()) << p;
    ASSERT_TRUE(sync::content_unchanged(
        memo.content_seen(root),
        sync::ContentSeen{cache_->generation(), cache_->records().content_writes(), cache_->folder().stamp()}));
    c.change(root, tree);
    cloud_.clear_requests();
    ASSERT_TRUE(pass(root).has_value());
    std::vector<std::string> fetched;
    for (const RecordedRequest& r : cloud_.requests()) {
      for (const std::string& name : files) {
        if (r.path.ends_with(content_url(node(root + name)))) fetched.push_back(name);
      }
    }
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
    for (const std::string& name : files) {
      if (name == "/S/c.pdf" && std::string_view(c.what) != "a file added to one listing") continue;
      EXPECT_EQ(read(cache_->folder().content_path(root + name)), "content") << name;
    }
  }
}

// A listing whose pages arrive byte for byte as last time is taken unread
// (what it would read to is the memo's); a page that changed, wherever it
// stands, has the listing read whole, the pages before it too. Entries that
// are not the folder's children are reported on every pass alike.
TEST_F(PinScan, AListingArrivingAsBeforeIsTakenUnreadAndAChangedPageAnywhereIsRead) {
  using Pages = std::vector<std::vector<json>>;
  const auto file = [](const std::string& root, const std::string& name, const std::string& etag = "1") {
    return node(root + "/" + name, "file", {{"etag", etag}});
  };
  struct Case {
    const char* what;
    std::function<void(const std::string& root, Pages& pages)> change;
    std::vector<std::string> fetched;  // the files downloaded by the pass after the change
    std::vector<std::string> listed;   // the files stored as the folder's children after it
  };
  const std::vector<Case> cases{
      {"nothing", [](auto&, Pages&) {}, {}, {"a", "b", "c", "d"}},
      {"the first page",
       [&](const std::string& root, Pages& pages) { pages[0][0] = file(root, "a", "2"); },
       {"a"},
       {"a", "b", "c", "d"}},
      {"a middle page",
       [&](const std::string& root, Pages& pages) { pages[1][0] = file(root, "c", "2"); },
       {"c"},
       {"a", "b", "c", "d"}},
      {"the last page", [](auto&, Pages& pages) { pages[2].clear(); }, {}, {"a", "b", "c"}},
      {"a page more",
       [&](const std::string& root, Pages& pages) { pages.push_back({file(root, "e")}); },
       {"e"},
       {"a", "b", "c", "d", "e"}},
      {"a page less", [](auto&, Pages& pages) { pages.pop_back(); }, {}, {"a", "b", "c"}},
  };
  std::map<std::string, Pages> tree;
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    const std::size_t number = std::stoul(r.query_value("page").value_or("1"));
    const Pages& pages = tree[path];
    if (number > pages.size()) return Reply{.body = tree_page(path, {}, static_cast<int>(number), false)};
    return Reply{.body = tree_page(path, pages[number - 1], static_cast<int>(number), number < pages.size())};
  });
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string root = "M" + std::to_string(k);
    // A stray entry of another folder on the first page, skipped each time.
    tree[root] = {{file(root, "a"), file(root, "b"), node("Elsewhere/x.pdf")}, {file(root, "c")}, {file(root, "d")}};
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      cloud_.on("GET", content_url(file(root, name)), Reply{.body = std::string("content of ") + name});
    }
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(engine_->cache_folder(root).has_value()) << pass;
    c.change(root, tree[root]);
    cloud_.clear_requests();
    LogCapture logs;
    ASSERT_TRUE(engine_->cache_folder(root).has_value());
    std::vector<std::string> fetched;
    for (const RecordedRequest& r : cloud_.requests()) {
      for (const char* name : {"a", "b", "c", "d", "e"}) {
        if (r.path.ends_with(content_url(file(root, name)))) fetched.push_back(name);
      }
    }
    EXPECT_EQ(fetched, c.fetched);
    std::vector<std::string> listed;
    const std::vector<std::string> children = cache_->listing().list_child_paths(root).value();
    for (const std::string& path : children) {
      listed.push_back(path.substr(root.size() + 1));
      EXPECT_EQ(read(cache_->folder().content_path(path)), "content of " + listed.back()) << path;
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, c.listed);
    int warned = 0;
    for (const LogEvent& e : logs.events()) {
      warned += e.text == "folder listing skipped 1 entries that are not the folder's children";
    }
    EXPECT_EQ(warned, 1);
  }
}

// A pass asks for the folders one at a time, in scan order. A folder that
// was a leaf last time is read while the folder after it is asked for; when
// it is a leaf no more, that answer is dropped, whatever it was, and the
// scan goes on in order: the folder's subfolder or next page first, then the
// dropped folder again.
TEST_F(PinScan, APassAsksInScanOrderAndDropsWhatAChangedLeafAskedEarly) {
  // Pages by folder, in page order; a page that is not JSON is given as is.
  using Pages = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* what;
    std::function<void(const std::string& root, Pages& pages, int& failures_left)> change;
    std::vector<std::string> asked;  // "{folder below the root} {page}" on the pass after the change
    bool succeeds;
    std::vector<std::string> cached;  // files below the root with content after it
  };
  const auto page = [](const std::string& folder, std::vector<json> nodes, int number = 1, bool more = false) {
    return tree_page(folder, nodes, number, more);
  };
  const std::vector<Case> cases{
      {"unchanged", [](auto&, auto&, auto&) {}, {"/ 1", "/B 1", "/A 1"}, true, {"/A/x.pdf", "/B/y.pdf"}},
      {"a leaf gains a folder",
       [&](const std::string& root, Pages& pages, int&) {
         pages[root + "/B"] = {page(root + "/B", {node(root + "/B/y.pdf"), node(root + "/B/C", "folder")})};
         pages[root + "/B/C"] = {page(root + "/B/C", {node(root + "/B/C/z.pdf")})};
       },
       {"/ 1", "/B 1", "/A 1", "/B/C 1", "/A 1"},
       true,
       {"/A/x.pdf", "/B/y.pdf", "/B/C/z.pdf"}},
      {"a leaf gains a page",
       [&](const std::string& root, Pages& pages, int&) {
         pages[root + "/B"] = {page(root + "/B", {node(root + "/B/y.pdf")}, 1, true),
                               page(root + "/B", {node(root + "/B/w.pdf")}, 2)};
       },
       {"/ 1", "/B 1", "/A 1", "/B 2", "/A 1"},
       true,
       {"/A/x.pdf", "/B/y.pdf", "/B/w.pdf"}},
      {"a leaf's page cannot be read",
       [](const std::string& root, Pages& pages, int&) { pages[root + "/B"] = {"{not json"}; },
       {"/ 1", "/B 1", "/A 1"},
       false,
       {}},
      {"the folder asked beside a leaf fails",
       [](auto&, auto&, int& failures_left) { failures_left = 1; },
       {"/ 1", "/B 1", "/A 1"},
       false,
       {}},
      {"the folder asked beside a changed leaf fails",
       [&](const std::string& root, Pages& pages, int& failures_left) {
         failures_left = 1;
         pages[root + "/B"] = {page(root + "/B", {node(root + "/B/y.pdf"), node(root + "/B/C", "folder")})};
         pages[root + "/B/C"] = {page(root + "/B/C", {})};
       },
       {"/ 1", "/B 1", "/A 1", "/B/C 1", "/A 1"},
       true,
       {"/A/x.pdf", "/B/y.pdf"}},
  };
  Pages pages;
  int failures_left = 0;  // of the folder "/A" below each root
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    const std::size_t number = std::stoul(r.query_value("page").value_or("1"));
    if (path.ends_with("/A") && failures_left > 0 && failures_left--) {
      return Reply{.status = 500, .body = FakeCloud::failure("busy")};
    }
    auto listed = pages.find(path);
    if (listed == pages.end() || number > listed->second.size()) return Reply{.body = page(path, {})};
    return Reply{.body = listed->second[number - 1]};
  });
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string root = "T" + std::to_string(k);
    pages[root] = {page(root, {node(root + "/a.pdf"), node(root + "/A", "folder"), node(root + "/B", "folder")})};
    pages[root + "/A"] = {page(root + "/A", {node(root + "/A/x.pdf")})};
    pages[root + "/B"] = {page(root + "/B", {node(root + "/B/y.pdf")})};
    for (const std::string name : {"/a.pdf", "/A/x.pdf", "/B/y.pdf", "/B/w.pdf", "/B/C/z.pdf"}) {
      cloud_.on("GET", content_url(node(root + name)), Reply{.body = "content"});
    }
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(engine_->cache_folder(root).has_value()) << pass;
    // What the passes cached goes, so that the pass after the change shows
    // what it found.
    ASSERT_TRUE(cache_->delete_subtree(root + "/A").has_value());
    ASSERT_TRUE(cache_->delete_subtree(root + "/B").has_value());
    ASSERT_TRUE(cache_->delete_subtree(root + "/a.pdf").has_value());
    c.change(root, pages, failures_left);
    cloud_.clear_requests();
    EXPECT_EQ(engine_->cache_folder(root).has_value(), c.succeeds);
    std::vector<std::string> asked;
    for (const RecordedRequest& r : cloud_.requests()) {
      if (!r.path.ends_with("/tree")) continue;
      const std::string path = r.query_value("path").value_or("?");
      asked.push_back((path == root ? "/" : path.substr(root.size())) + " " + r.query_value("page").value_or("?"));
    }
    EXPECT_EQ(asked, c.asked);
    std::vector<std::string> cached;
    for (const std::string name : {"/a.pdf", "/A/x.pdf", "/B/y.pdf", "/B/w.pdf", "/B/C/z.pdf"}) {
      if (cache_->folder().has_content(root + name)) cached.push_back(name);
    }
    std::vector<std::string> expected = c.cached;
    if (c.succeeds) expected.insert(expected.begin(), "/a.pdf");
    std::sort(cached.begin(), cached.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cached, expected);
  }
}

// The content folders a store has made may be removed behind it: the next
// file staged there makes its folder again.
TEST_F(PinScan, AContentFolderRemovedAfterUseIsMadeAgain) {
  const json f = node("P/f.pdf", "file", {{"etag", "v1"}});
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", {f}, 1, false)});
  cloud_.on("GET", content_url(f), Reply{.body = "content"});
  const std::filesystem::path folder = cache_->folder().content_path("P/f.pdf").parent_path();
  for (const char* way : {"evicted", "removed behind the store"}) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(engine_->cache_folder("P").has_value());
    ASSERT_TRUE(cache_->folder().has_content("P/f.pdf"));
    if (std::string_view(way) == "evicted") {
      ASSERT_TRUE(cache_->delete_subtree("P").has_value());  // removes the emptied folder too
    } else {
      std::filesystem::remove_all(folder);
    }
    ASSERT_FALSE(std::filesystem::exists(folder));
    ASSERT_TRUE(engine_->cache_folder("P").has_value());
    EXPECT_EQ(read(cache_->folder().content_path("P/f.pdf")), "content");
  }
}

}  // namespace
}  // namespace drive_core::testing
