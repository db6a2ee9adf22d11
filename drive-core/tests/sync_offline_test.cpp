// Offline copies of pinned folders and the background sync loop.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/node_lookups.hpp"
#include "cache/pin_table.hpp"
#include "engine_fixture.hpp"
#include "log.hpp"
#include "sync/bounded_queue.hpp"
#include "sync/pin_passes.hpp"
#include "watchdog.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

using CacheFolder = EngineTest;

// The scan's hand-over: items in order, a producer held back while the
// queue is full, and a close from either side that lets no one wait.
TEST(BoundedQueue, HandsOverInOrderAndACloseEndsEveryWait) {
  sync::BoundedQueue<int> queue(2);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(queue.push(i));
      ++pushed;
    }
    queue.close();
  });
  // Room for two: the third push waits for a pop.
  while (pushed.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.load(), 2);
  std::vector<int> taken;
  while (std::optional<int> item = queue.pop()) taken.push_back(*item);
  producer.join();
  EXPECT_THAT(taken, ElementsAre(0, 1, 2, 3, 4));  // all before the close, then none

  // A consumer that closes releases a producer waiting for room.
  sync::BoundedQueue<int> full(1);
  ASSERT_TRUE(full.push(1));
  std::thread waiting([&] { EXPECT_FALSE(full.push(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.close();
  waiting.join();
  EXPECT_EQ(full.pop(), 1);  // what was held is still taken
  EXPECT_EQ(full.pop(), std::nullopt);
  EXPECT_FALSE(full.push(3));
}

// A consumer that waits for several items at a time still gets every
// item in order, also when fewer than that arrive before the close, and
// from a producer that keeps it waiting between items.
TEST(BoundedQueue, AConsumerWokenForSeveralItemsMissesNone) {
  struct Case {
    int items;
    std::chrono::milliseconds pause;  // between pushes
  };
  for (const Case& c : {Case{1, {}}, Case{2, {}}, Case{3, {}}, Case{7, {}}, Case{50, {}},
                        Case{2, std::chrono::milliseconds(2)}, Case{7, std::chrono::milliseconds(2)}}) {
    SCOPED_TRACE(::testing::Message() << c.items << " items, " << c.pause.count() << " ms apart");
    sync::BoundedQueue<int> queue(4, 3);
    std::vector<int> taken;
    std::thread consumer([&] {
      while (std::optional<int> item = queue.pop()) taken.push_back(*item);
    });
    std::vector<int> pushed;
    for (int i = 0; i < c.items; ++i) {
      std::this_thread::sleep_for(c.pause);
      ASSERT_TRUE(queue.push(i));
      pushed.push_back(i);
    }
    queue.close();
    consumer.join();
    EXPECT_EQ(taken, pushed);
  }
}

TEST_F(CacheFolder, ScansDepthFirstThenDownloadsInScanOrder) {
  // A name that is not the end of its path, and one that is the end of its
  // last segment only.
  const json a1 = node("P/A/a1.pdf", "file", {{"name", "Drawing A1.pdf"}, {"etag", "e-a1"}}),
             a2 = node("P/A/a2.pdf", "file", {{"name", "2.pdf"}, {"size", 21}}),
             b1 = node("P/B/b1.pdf", "file", {{"etag", "e-b1"}});
  std::vector<std::string> seen;  // the status each request found
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    seen.push_back(engine_->status_snapshot().detail);
    std::string path = r.query_value("path").value_or("?");
    std::vector<json> nodes;
    if (path == "P") nodes = {node("P/A", "folder"), node("P/B", "folder")};
    if (path == "P/A") nodes = {a1, a2};
    if (path == "P/B") nodes = {b1};
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  for (const json& f : {a1, a2, b1}) {
    cloud_.on("GET", content_url(f), [&, f](const RecordedRequest&) {
      seen.push_back(engine_->status_snapshot().detail);
      return Reply{.body = "content of " + f["path"].get<std::string>()};
    });
  }

  ASSERT_TRUE(engine_->cache_folder("P").has_value());

  std::vector<std::string> order;
  for (const auto& r : cloud_.requests()) order.push_back(r.query_value("path").value_or(r.path));
  EXPECT_THAT(order, ElementsAre("P", "P/B", "P/A", "/api/v1" + content_url(b1), "/api/v1" + content_url(a1),
                                 "/api/v1" + content_url(a2)));
  EXPECT_THAT(
      seen, ElementsAre("", "Scanning P \u2014 1 folders, 0 files found", "Scanning P \u2014 2 folders, 0 files found",
                        "P \u2014 b1.pdf", "P \u2014 Drawing A1.pdf", "P \u2014 2.pdf"));
  EXPECT_EQ(cache_->records().cached_etag("P/A/a1.pdf").value(), "e-a1");
  EXPECT_EQ(cache_->records().cached_etag("P/B/b1.pdf").value(), "e-b1");
  EXPECT_EQ(cache_->records().cached_etag("P/A/a2.pdf").value(), std::nullopt);
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"syncing", "P \u2014 done", 3, 3, std::nullopt}));
  auto stored = cache_->folder().locate_content("P/A/a2.pdf");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(read(**stored), "content of P/A/a2.pdf");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(CacheFolder, DownloadsOnlyMissingOrChangedContent) {
  const json same = node("P/same.pdf", "file", {{"etag", "v1"}});
  const json changed = node("P/changed.pdf", "file", {{"etag", "v2"}});
  const json untagged = node("P/untagged.pdf");
  std::ofstream(root_ / "old") << "old";
  for (const json& f : {same, changed, untagged}) {
    ASSERT_TRUE(cache_->records().mark_cached(f["path"].get<std::string>(), root_ / "old", "v1").has_value());
  }
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", {same, changed, untagged}, 1, false)});
  cloud_.on("GET", content_url(changed), Reply{.body = "new"});

  LogCapture logs;
  ASSERT_TRUE(engine_->cache_folder("P").has_value());
  EXPECT_EQ(cloud_.requests().size(), 2u);  // the listing and one download
  EXPECT_EQ(read(cache_->folder().content_path("P/changed.pdf")), "new");
  EXPECT_EQ(cache_->records().cached_etag("P/changed.pdf").value(), "v2");
  // The file stored is logged at INFO; the current ones are not logged.
  std::vector<std::string> texts;
  for (const auto& e : logs.events())
    texts.push_back(fmt::format("{}: {}", spdlog::level::to_string_view(e.level), e.text));
  EXPECT_THAT(texts,
              ElementsAre("info: etag mismatch for P/changed.pdf, re-downloading", "info: cached P/changed.pdf"));
}

// Every file of the copy shows its progress, i of the total, before it is
// decided: current files as well as those downloaded. The file downloaded
// first is recorded once the rest are through, so the status its "cached"
// line finds is that of the last file, current though it is.
TEST_F(CacheFolder, EveryFileShowsItsProgressCurrentOnesToo) {
  const json fresh = node("P/fresh.pdf", "file", {{"etag", "v1"}});
  const json current = node("P/current.pdf", "file", {{"etag", "v1"}});
  const json untagged = node("P/untagged.pdf", "file", {{"name", "No tag.pdf"}});
  std::ofstream(root_ / "old") << "old";
  ASSERT_TRUE(cache_->records().mark_cached("P/current.pdf", root_ / "old", "v1").has_value());
  ASSERT_TRUE(cache_->records().mark_cached("P/untagged.pdf", root_ / "old", std::nullopt).has_value());
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", {fresh, current, untagged}, 1, false)});
  std::vector<std::string> seen;  // the status each download and each stored file found
  cloud_.on("GET", content_url(fresh), [&](const RecordedRequest&) {
    seen.push_back(fmt::format("download: {} {}/{}", engine_->status_snapshot().detail, engine_->status_snapshot().done,
                               engine_->status_snapshot().total));
    return Reply{.body = "fresh"};
  });

  LogCapture logs([&](const LogEvent& e) {
    if (!e.text.starts_with("cached ")) return;
    const sync::SyncStatusSnapshot status = engine_->status_snapshot();
    seen.push_back(fmt::format("{}: {} {}/{}", e.text, status.detail, status.done, status.total));
  });
  ASSERT_TRUE(engine_->cache_folder("P").has_value());

  EXPECT_THAT(seen, ElementsAre("download: P \u2014 fresh.pdf 0/3", "cached P/fresh.pdf: P \u2014 No tag.pdf 2/3"));
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"syncing", "P \u2014 done", 3, 3, std::nullopt}));
}

TEST_F(CacheFolder, FailedFilesAreCountedAndTheRestCached) {
  std::vector<json> nodes = {
      node("P/nofile.pdf", "file", {{"entity_id", nullptr}}),
      node("P/nomedia.pdf", "file", {{"entity_type", "company_media"}, {"entity_id", nullptr}}),
      node("P/odd.pdf", "file", {{"entity_type", "Project_File"}}),
      node("P/gone.pdf"),
      node("P/expired.pdf"),
      node("P/ok.pdf"),
      node("P/Weird", "shortcut"),  // neither file nor folder: scanned as a folder
  };
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    std::string path = r.query_value("path").value_or("");
    return Reply{.body = tree_page(path, path == "P" ? nodes : std::vector<json>{}, 1, false)};
  });
  cloud_.on("GET", content_url(nodes[3]), Reply{.status = 404, .body = ""});
  cloud_.on("GET", content_url(nodes[4]), Reply{.status = 401, .body = ""});
  cloud_.on("GET", content_url(nodes[5]), Reply{.body = "ok"});

  auto r = engine_->cache_folder("P");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "5 file(s) could not be cached: P/nofile.pdf: missing file id; "
            "P/nomedia.pdf: missing media id; P/odd.pdf: unsupported entity type");
  EXPECT_FALSE(r.error().has(ErrorKind::AuthExpired));
  EXPECT_TRUE(cache_->folder().has_content("P/ok.pdf"));
  EXPECT_EQ(engine_->status_snapshot().detail, "P \u2014 done");
  EXPECT_EQ(engine_->status_snapshot().done, 6u);
  EXPECT_EQ(engine_->status_snapshot().total, 6u);
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_EQ(cloud_.requests()[1].query_value("path"), "P/Weird");
}

// An offline copy takes no more of a file than its listed size: content
// that goes on past it (here without end) makes that file a failure of its
// own kind, keeps nothing of it and stops no other file. Once the listing
// gives the size the content has, the file is stored.
TEST_F(CacheFolder, ContentPastItsListedSizeIsAFailureThatKeepsNothing) {
  json grown = node("P/grown.dxf", "file", {{"size", 5}, {"etag", "g1"}});
  const json other = node("P/other.dxf", "file", {{"size", 5}, {"etag", "o1"}});
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    std::string path = r.query_value("path").value_or("");
    const std::vector<json> nodes = path == "P" ? std::vector<json>{grown, other} : std::vector<json>{};
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  cloud_.on("GET", content_url(grown),
            Reply{.body = std::string(4096, 'g'), .pace_bytes = 4096, .chunked = true, .endless = true});
  cloud_.on("GET", content_url(other), Reply{.body = "other"});
  const auto content_files = [this] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cache_->folder().content_dir())) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  };
  {
    Watchdog watchdog(std::chrono::seconds(3), [this] { cloud_.release_stalled(); });
    auto r = engine_->cache_folder("P");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "1 file(s) could not be cached: P/grown.dxf: download longer than the entry's 5 bytes");
  }
  cloud_.release_stalled();
  EXPECT_FALSE(cache_->folder().has_content("P/grown.dxf"));
  EXPECT_EQ(read(cache_->folder().content_path("P/other.dxf")), "other");
  EXPECT_EQ(content_files(), 1u);

  grown["size"] = 11;
  grown["etag"] = "g2";
  cloud_.on("GET", content_url(grown), Reply{.body = "grown files"});
  ASSERT_TRUE(engine_->cache_folder("P").has_value());
  EXPECT_EQ(read(cache_->folder().content_path("P/grown.dxf")), "grown files");
  EXPECT_EQ(content_files(), 2u);
}

TEST_F(CacheFolder, AListingThatNamesItsOwnFolderOrAnAncestorEnds) {
  const json f = node("P/A/f.pdf");
  int listings = 0;
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    // A bound for the test itself: the scan must end long before.
    if (++listings > 50) return Reply{.status = 500, .body = "test gave up"};
    std::string path = r.query_value("path").value_or("?");
    std::vector<json> nodes;
    if (path == "P") nodes = {node("P/A", "folder"), node("P", "folder")};
    if (path == "P/A") nodes = {node("P", "folder"), f, node("P/A", "folder"), node("", "folder")};
    if (path.empty()) nodes = {node("P", "folder")};
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  cloud_.on("GET", content_url(f), Reply{.body = "f"});

  auto cached = engine_->cache_folder("P");
  ASSERT_TRUE(cached.has_value()) << cached.error().chain();
  std::vector<std::string> order;
  for (const auto& r : cloud_.requests()) order.push_back(r.query_value("path").value_or(r.path));
  // The root is no child of P/A: the scan never leaves the pinned tree.
  EXPECT_THAT(order, ElementsAre("P", "P/A", "/api/v1" + content_url(f)));
}

TEST_F(CacheFolder, StopAndExpiryEndTheRunBetweenSteps) {
  struct Case {
    const char* what;
    std::function<void(sync::DriveEngine&)> happen;
  };
  const Case cases[] = {
      {"stop", [](sync::DriveEngine& e) { e.request_stop(); }},
      {"expiry", [](sync::DriveEngine& e) { e.note_error(Error::auth_expired()); }},
  };
  for (const Case& c : cases) {
    TearDown();  // a fresh engine each time: neither flag is ever cleared
    SetUp();
    cloud_.clear_requests();
    const json a = node("P/a.pdf"), b = node("P/B/b.pdf");
    cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
      std::string path = r.query_value("path").value_or("?");
      if (path == "P") return Reply{.body = tree_page(path, {a, node("P/B", "folder")}, 1, false)};
      return Reply{.body = tree_page(path, {b}, 1, false)};
    });
    cloud_.on("GET", content_url(a), [&](const RecordedRequest&) {
      c.happen(*engine_);  // while the first file downloads
      return Reply{.body = "a"};
    });
    cloud_.on("GET", content_url(b), Reply{.body = "b"});

    auto cached = engine_->cache_folder("P");
    ASSERT_FALSE(cached.has_value()) << c.what;
    std::vector<std::string> order;
    for (const auto& r : cloud_.requests()) order.push_back(r.query_value("path").value_or(r.path));
    EXPECT_THAT(order, ElementsAre("P", "P/B", "/api/v1" + content_url(a))) << c.what;
    EXPECT_EQ(temp_files(), 0u) << c.what;
  }
}

TEST_F(CacheFolder, ManyFilesAreRecordedGroupByGroupInScanOrder) {
  // Several groups of files: each is recorded while the next downloads.
  constexpr int kFiles = 300;
  std::vector<json> nodes;
  for (int i = 0; i < kFiles; ++i) {
    nodes.push_back(node(fmt::format("P/f{:03}.txt", i), "file", {{"etag", fmt::format("e{}", i)}}));
    cloud_.on("GET", content_url(nodes.back()), Reply{.body = fmt::format("content {}", i)});
  }
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", nodes, 1, false)});

  LogCapture logs;
  auto cached = engine_->cache_folder("P");
  ASSERT_TRUE(cached.has_value()) << cached.error().chain();
  std::vector<std::string> texts, expected;
  for (const auto& e : logs.events()) texts.push_back(e.text);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("P/f{:03}.txt", i);
    expected.push_back("cached " + path);
    EXPECT_EQ(cache_->records().cached_etag(path).value(), fmt::format("e{}", i));
    EXPECT_EQ(read(cache_->folder().content_path(path)), fmt::format("content {}", i));
  }
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(cache_->folder().content_usage().value(), cache_->folder().content_size().value());
}

TEST_F(CacheFolder, AScanCutShortKeepsTheEntriesListedSoFar) {
  struct Case {
    const char* what;
    bool stop;  // else the second listing fails
  };
  for (const Case c : {Case{"failed listing", false}, Case{"stop", true}}) {
    TearDown();  // a fresh engine each time: the stop flag is never cleared
    SetUp();
    cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
      std::string path = r.query_value("path").value_or("?");
      if (path == "P") return Reply{.body = tree_page(path, {node("P/a.pdf"), node("P/B", "folder")}, 1, false)};
      if (!c.stop) return Reply{.status = 500, .body = FakeCloud::failure("down")};
      engine_->request_stop();  // while the second folder is listed
      return Reply{.body = tree_page(path, {node("P/B/b.pdf")}, 1, false)};
    });

    ASSERT_FALSE(engine_->cache_folder("P").has_value()) << c.what;
    for (const char* path : {"P/a.pdf", "P/B"}) {
      EXPECT_TRUE(cache_->lookups().get_node_record(path).value().has_value()) << c.what << ": " << path;
    }
    EXPECT_EQ(cache_->lookups().get_node_record("P/B/b.pdf").value().has_value(), c.stop) << c.what;
  }
}

TEST_F(CacheFolder, ARescanWritesWhatChangedAndTheLastOfARepeatedPath) {
  // The stored tree: P with a, b and c. Rows are stored as first listed.
  const json a1 = node("P/a.pdf", "file", {{"etag", "a1"}}), b1 = node("P/b.pdf", "file", {{"etag", "b1"}});
  const json c1 = node("P/c.pdf", "file", {{"etag", "c1"}});
  std::vector<std::vector<json>> pages = {{a1, b1, c1}};
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::size_t page = std::stoul(r.query_value("page").value_or("1"));
    return Reply{.body = tree_page("P", pages[page - 1], static_cast<int>(page), page < pages.size())};
  });
  for (const json& f : {a1, b1, c1}) cloud_.on("GET", content_url(f), Reply{.body = "content"});
  ASSERT_TRUE(engine_->cache_folder("P").has_value());

  // Listed again: a changed (listed twice on one page, the later one
  // standing), b changed on one page and back as stored on the next, c as
  // stored, d new; what the last listing says is stored.
  const json a2 = node("P/a.pdf", "file", {{"etag", "a2"}, {"size", 7}}),
             b9 = node("P/b.pdf", "file", {{"etag", "b9"}});
  const json a8 = node("P/a.pdf", "file", {{"etag", "a8"}});
  const json d1 = node("P/d.pdf", "file", {{"etag", "d1"}});
  pages = {{a8, a2, b9}, {c1, b1, d1}};
  for (const json& f : {a2, d1}) cloud_.on("GET", content_url(f), Reply{.body = "content"});
  ASSERT_TRUE(engine_->cache_folder("P").has_value());

  for (const json& expected : {a2, b1, c1, d1}) {
    const std::string path = expected["path"];
    auto stored = cache_->lookups().get_node_record(path);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << path;
    EXPECT_EQ((*stored)->etag, expected["etag"].get<std::string>()) << path;
    EXPECT_EQ((*stored)->size, expected.contains("size") ? std::optional<std::int64_t>(7) : std::nullopt) << path;
  }
}

// A folder's stored children may be read while the folder before it is
// still being written; what that folder removes must not come back as
// stored. Here P/B's listing drops P/B/X, and the removal of P/B/X's
// subtree, which ignores ASCII case below the path, also takes P/b/x's
// file, whose stored row may already have been read for P/b/x's turn: the
// file is listed again and must be written again.
TEST_F(CacheFolder, ChildrenRemovedByAnEarlierFolderAreWrittenAgainWhenListed) {
  const json upper = node("P/B", "folder"), upper_x = node("P/B/X", "folder");
  const json lower = node("P/b", "folder"), lower_x = node("P/b/x", "folder");
  const json f = node("P/b/x/f.pdf");
  // P/B holds many new files, so that writing them takes longer than
  // reading P/b/x's children does.
  std::vector<json> many;
  for (int i = 0; i < 500; ++i) many.push_back(node(fmt::format("P/B/n{}.pdf", i)));
  bool dropped = false;
  cloud_.on("GET", kDrive + "tree", [&](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    std::vector<json> nodes;
    if (path == "P") nodes = {lower, upper};  // P/B is listed first
    if (path == "P/B") nodes = dropped ? many : std::vector<json>{upper_x};
    if (path == "P/b") nodes = {lower_x};
    if (path == "P/b/x") nodes = {f};
    return Reply{.body = tree_page(path, nodes, 1, false)};
  });
  cloud_.on("GET", content_url(f), Reply{.body = "f"});
  for (const json& n : many) cloud_.on("GET", content_url(n), Reply{.body = "n"});
  ASSERT_TRUE(engine_->cache_folder("P").has_value());
  ASSERT_TRUE(cache_->folder().has_content("P/b/x/f.pdf"));

  dropped = true;
  ASSERT_TRUE(engine_->cache_folder("P").has_value());
  EXPECT_FALSE(cache_->lookups().get_node_record("P/B/X").value().has_value());
  for (const json& listed : {lower_x, f, many.back()}) {
    EXPECT_TRUE(cache_->lookups().get_node_record(listed["path"].get<std::string>()).value().has_value()) << listed;
  }
  EXPECT_TRUE(cache_->folder().has_content("P/b/x/f.pdf"));
}

TEST_F(CacheFolder, RootUsesDriveAsItsName) {
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("", {}, 1, false)});
  ASSERT_TRUE(engine_->cache_folder("").has_value());
  EXPECT_EQ(engine_->status_snapshot().detail, "drive \u2014 done");
}

// One copy per pin: a second one is refused or waits for the first to go;
// an unpin runs its removal, stops the copy holding the pin and marks it;
// a pin found gone when it is free gives no copy.
TEST(PinPasses, OneCopyPerPinAndAnUnpinStopsIt) {
  sync::PinPasses passes;
  bool pinned = true;
  const auto still_pinned = [&] { return pinned; };
  int removals = 0;
  const auto remove = [&]() -> Result<void> {
    ++removals;
    pinned = false;
    return {};
  };

  std::optional<sync::PinCopy> first = passes.begin("P", sync::PinPasses::Wait::No, still_pinned);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(passes.begin("P", sync::PinPasses::Wait::No, still_pinned).has_value());
  EXPECT_TRUE(passes.begin("P/sub", sync::PinPasses::Wait::No, still_pinned).has_value());  // another pin
  std::promise<bool> second_got;
  std::thread second(
      [&] { second_got.set_value(passes.begin("P", sync::PinPasses::Wait::Yes, still_pinned).has_value()); });
  EXPECT_FALSE(first->unpinned());
  EXPECT_FALSE(first->stop_token().stop_requested());

  ASSERT_TRUE(passes.unpin("P", remove).has_value());
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(first->unpinned());
  EXPECT_TRUE(first->stop_token().stop_requested());
  first.reset();  // the waiting copy finds the pin gone
  second.join();
  EXPECT_FALSE(second_got.get_future().get());

  pinned = true;  // pinned again: a new copy, not unpinned
  std::optional<sync::PinCopy> again = passes.begin("P", sync::PinPasses::Wait::Yes, still_pinned);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->unpinned());
  sync::PinCopy moved = std::move(*again);
  again.reset();  // a moved-from copy holds nothing
  EXPECT_FALSE(passes.begin("P", sync::PinPasses::Wait::No, still_pinned).has_value());
}

// A process out of threads (a thread or process limit): the engine can start
// only so many more threads, then std::thread fails as it does then.
class ThreadLimit : public EngineTest {
 protected:
  ThreadLimit() : EngineTest(FakeCloud::Scheme::Https) {}
  void allow_threads(int room) {
    auto left = std::make_shared<std::atomic<int>>(room);
    start_thread_ = [left](std::function<void()> body) {
      if (left->fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(body));
    };
  }
};

// A pin whose scan cannot get its threads fails at once with an error that
// says so, sends nothing and keeps the pin for a later pass; with only the
// walker's thread missing, its reads run on the copy's own thread and the
// copy is made. The change feed asks and writes in turn without its pager.
// Never a hang: the watchdog ends the program if one comes back.
TEST_F(ThreadLimit, AnOfflineCopyWithoutItsThreadsFailsAndSaysSo) {
  const testing::Watchdog watchdog(std::chrono::seconds(30), [] {
    std::fputs("ThreadLimit: an engine without threads hung\n", stderr);
    std::_Exit(1);
  });
  const json a = node("P/a.pdf", "file", {{"etag", "e-a"}});
  struct Case {
    int room;   // threads that still start
    bool made;  // else the pin fails for want of a thread
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(::testing::Message() << c.room << " threads");
    TearDown();
    SetUp();
    cloud_.clear_requests();
    cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", {a}, 1, false)});
    cloud_.on("GET", content_url(a), Reply{.body = "a"});
    allow_threads(c.room);

    Result<sync::PinnedCopy> pinned = engine_->pin_folder("P");
    EXPECT_EQ(cache_->pins().list_pins().value(), std::vector<std::string>{"P"});
    EXPECT_EQ(temp_files(), 0u);
    if (c.made) {
      ASSERT_TRUE(pinned.has_value()) << pinned.error().chain();
      EXPECT_EQ(read(cache_->folder().content_path("P/a.pdf")), "a");
      continue;
    }
    ASSERT_FALSE(pinned.has_value());
    EXPECT_TRUE(pinned.error().has(ErrorKind::TaskFailed)) << pinned.error().chain();
    EXPECT_EQ(pinned.error().message(), "could not start a worker thread: Resource temporarily unavailable");
    EXPECT_EQ(engine_->status_snapshot().phase, "error");
    EXPECT_EQ(engine_->status_snapshot().detail, pinned.error().message());
    EXPECT_TRUE(targets().empty());
    EXPECT_FALSE(cache_->folder().has_content("P/a.pdf"));
  }

  allow_threads(0);
  cloud_.on_sequence("GET", kDrive + "changes",
                     {Reply{.body = changes_page({a}, "c1", true)}, Reply{.body = changes_page({}, "c2", false)}});
  ASSERT_TRUE(engine_->sync_changes().has_value());
  EXPECT_EQ(cache_->nodes().get_cursor().value(), "c2");
}

using SyncLoop = EngineTest;

TEST_F(SyncLoop, PausesBackOffAndResetAfterACleanPass) {
  const Reply down{.status = 503, .body = "down"};
  const Reply up{.body = changes_page({}, std::nullopt, false)};
  cloud_.on_sequence("GET", kDrive + "changes", {down, down, down, up, down});
  on_pause_ = [&] {
    if (pauses_.size() == 5) engine_->request_stop();
  };
  LogCapture logs;
  engine_->run_sync_loop();
  EXPECT_THAT(pauses_, ElementsAre(10, 20, 40, 30, 10));
  EXPECT_EQ(cloud_.requests().size(), 5u);  // the stop during the last pause ends the loop
  int streak_lines = 0;
  for (const auto& e : logs.events()) {
    if (e.text == "sync error streak=3, retrying in 40s") ++streak_lines;
  }
  EXPECT_EQ(streak_lines, 1);
}

TEST_F(SyncLoop, PinnedFoldersEachRunAndFailuresLengthenThePause) {
  ASSERT_TRUE(cache_->pins().pin("Bad").has_value());
  ASSERT_TRUE(cache_->pins().pin("Good").has_value());
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({}, std::nullopt, false)});
  cloud_.on("GET", kDrive + "tree", [](const RecordedRequest& r) {
    if (r.query_value("path") == "Bad") return Reply{.status = 500, .body = "no"};
    return Reply{.body = tree_page("Good", {}, 1, false)};
  });
  on_pause_ = [&] { engine_->request_stop(); };
  LogCapture logs;
  engine_->run_sync_loop();
  EXPECT_THAT(pauses_, ElementsAre(10));
  EXPECT_EQ(engine_->status_snapshot(), (sync::SyncStatusSnapshot{"idle", "", 0, 0, now_}));
  bool logged = false;
  for (const auto& e : logs.events()) {
    logged |= e.text.starts_with("pinned sync failed for Bad: API returned invalid JSON (500");
  }
  EXPECT_TRUE(logged);
}

TEST_F(SyncLoop, TheTokenNeverReachesALogLine) {
  ASSERT_TRUE(cache_->pins().pin("P").has_value());
  cloud_.on_sequence("GET", kDrive + "changes",
                     {Reply{.status = 503, .body = "down"}, Reply{.body = changes_page({}, std::nullopt, false)}});
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("P", {node("P/a.pdf"), node("P/b.pdf")}, 1, false)});
  cloud_.on("GET", content_url(node("P/a.pdf")), Reply{.status = 401, .body = ""});
  cloud_.on("GET", content_url(node("P/b.pdf")), Reply{.body = std::string(100, 'x'), .cut_after = 10});
  on_pause_ = [&] {
    if (pauses_.size() == 2) engine_->request_stop();
  };
  LogCapture logs;
  engine_->run_sync_loop();
  const std::string all = logs.dump();
  EXPECT_THAT(all, HasSubstr("sync changes failed"));
  EXPECT_THAT(all, HasSubstr("failed to cache P/a.pdf"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr(kToken)));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Bearer")));
}

TEST_F(SyncLoop, ExpiredSessionEndsTheLoop) {
  ASSERT_TRUE(cache_->pins().pin("P").has_value());
  cloud_.on("GET", kDrive + "changes", Reply{.body = changes_page({}, std::nullopt, false)});
  cloud_.on("GET", kDrive + "tree", Reply{.status = 401, .body = ""});
  engine_->run_sync_loop();  // the pinned step notes the 401; the next check ends the loop
  EXPECT_TRUE(engine_->is_session_expired());
  EXPECT_THAT(pauses_, ElementsAre(10));
  EXPECT_EQ(engine_->status_snapshot().detail, "Offline sync failed: session expired \u2014 sign in again");

  std::stop_source stop;
  stop.request_stop();
  auto fresh = sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), "t", "c1"), cache_);
  cloud_.clear_requests();
  fresh->run_sync_loop(stop.get_token());
  EXPECT_TRUE(cloud_.requests().empty());
}

}  // namespace
}  // namespace drive_core::testing
