// The drive operations of the mapped drive, online and offline.
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "engine_fixture.hpp"
#include "log.hpp"
#include "stored_node.hpp"
#include "watchdog.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

using Stat = EngineTest;

// Online, a stat goes to the service even though the node is cached. A 404 becomes NotFound from
// `stat_path` and an empty inner value from `stat_optional`, while the cached entry stays stored.
TEST_F(Stat, OnlineAsksTheServiceEvenWhenCached) {
  cache_node(node("a.pdf"));
  cloud_.on("GET", kDrive + "resolve", Reply{.status = 404, .body = ""});
  auto r = engine_->stat_path("a.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(stored_node(*cache_, "a.pdf").has_value());
  auto optional = engine_->stat_optional("a.pdf");
  ASSERT_TRUE(optional.has_value());
  EXPECT_FALSE(optional->has_value());

  // A 502 is not a "no such path" answer: `stat_optional` fails as a whole instead of returning
  // empty. The drive still counts as online afterwards.
  cloud_.on("GET", kDrive + "resolve", Reply{.status = 502, .body = "bad gateway"});
  EXPECT_FALSE(engine_->stat_optional("a.pdf").has_value());
  EXPECT_TRUE(engine_->is_online());

  // The answer is cached under the node's own path.
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(node("Real/b.pdf"))});
  ASSERT_TRUE(engine_->stat_path("alias").has_value());
  EXPECT_TRUE(stored_node(*cache_, "Real/b.pdf").has_value());
  EXPECT_FALSE(stored_node(*cache_, "alias").has_value());
}

// Offline, `stat_path` reports a path missing from the cache as an error with the path in its
// message. `stat_optional` turns that same miss into an empty value instead of an error, and
// neither call sends a request.
TEST_F(Stat, OfflineAnswersFromTheCacheWithoutRequests) {
  cache_node(node("a.pdf"));
  go_offline();
  EXPECT_EQ(engine_->stat_path("a.pdf").value().path, "a.pdf");
  auto missing = engine_->stat_path("b.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "file metadata is not cached: b.pdf");
  EXPECT_FALSE(engine_->stat_optional("b.pdf").value().has_value());
  EXPECT_TRUE(engine_->stat_optional("a.pdf").value().has_value());
  EXPECT_TRUE(cloud_.requests().empty());
}

// Online, a stat asks the service for every path, an offline copy's
// included: a pinned file deleted or changed there is stated as the
// service has it, not as the cache last stored it. Offline, the same
// paths are stated from the cache without a request.
TEST_F(Stat, AnOfflineCopyIsStatedByTheServiceWhileOnline) {
  // Pinning Jobs/Pinned and marking both files cached with etag e-stored gives them offline
  // copies, so the cache alone could answer every path below.
  ASSERT_TRUE(cache_->pins().pin("Jobs/Pinned").has_value());
  for (const json& n : {node("Jobs", "folder"), node("Jobs/Pinned", "folder"), node("Jobs/Pinned/gone.pdf"),
                        node("Jobs/Pinned/changed.pdf", "file", {{"etag", "e-stored"}})}) {
    cache_node(n);
  }
  std::ofstream(root_ / "src") << "stored";
  for (const char* path : {"Jobs/Pinned/gone.pdf", "Jobs/Pinned/changed.pdf"}) {
    ASSERT_TRUE(cache_->records().mark_cached(path, root_ / "src", "e-stored").has_value());
  }
  // Every path except gone.pdf is answered with etag e-service, so any stat that really reaches
  // the service shows a different etag from the stored e-stored. gone.pdf gets a 404.
  cloud_.on("GET", kDrive + "resolve", [](const RecordedRequest& r) {
    const std::string path = r.query_value("path").value_or("?");
    if (path == "Jobs/Pinned/gone.pdf") return Reply{.status = 404, .body = ""};
    // Paths ending in .pdf are answered as files, all others as folders.
    json answer = node(path, path.ends_with(".pdf") ? "file" : "folder", {{"etag", "e-service"}});
    return Reply{.body = FakeCloud::envelope(answer)};
  });
  struct Case {
    const char* path;
    std::optional<std::string> online_etag;  // none: absent
  };
  // Jobs itself is not pinned, yet it is asked the same way as the pinned folder and its files.
  const Case cases[] = {
      {"Jobs/Pinned/gone.pdf", std::nullopt},
      {"Jobs/Pinned/changed.pdf", "e-service"},
      {"Jobs/Pinned", "e-service"},
      {"Jobs", "e-service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    cloud_.clear_requests();
    // Online, `try_stat_cached` gives no value even for pinned copies. Each stat therefore falls
    // through to exactly one resolve request, counted from the `clear_requests` just above.
    EXPECT_FALSE(engine_->try_stat_cached(c.path).has_value());  // the service must answer
    auto stated = engine_->stat_optional(c.path);
    ASSERT_TRUE(stated.has_value()) << stated.error().chain();
    EXPECT_EQ(cloud_.requests().size(), 1u);
    // For gone.pdf the outer value still holds: the 404 becomes an empty inner optional, which
    // matches its nullopt `online_etag`.
    ASSERT_EQ(stated->has_value(), c.online_etag.has_value());
    if (c.online_etag) {
      EXPECT_EQ((*stated)->etag, c.online_etag);
    }
  }
  // The 404 left the cached entry in place; the changed one was stored.
  EXPECT_TRUE(stored_node(*cache_, "Jobs/Pinned/gone.pdf").has_value());
  EXPECT_EQ(engine_->stat_path("Jobs/Pinned/changed.pdf").value().etag, "e-service");
  // None of the four requests, the 404 included, took the drive offline.
  EXPECT_TRUE(engine_->is_online());

  // Offline, all four paths come from the cache, gone.pdf included, even though the service said
  // it no longer exists.
  go_offline();
  cloud_.clear_requests();
  for (const char* path : {"Jobs/Pinned/gone.pdf", "Jobs/Pinned/changed.pdf", "Jobs/Pinned", "Jobs"}) {
    SCOPED_TRACE(path);
    auto quick = engine_->try_stat_cached(path);
    // All three nested layers of the quick answer must hold a value for every path, pinned or
    // parent.
    ASSERT_TRUE(quick.has_value() && quick->has_value() && quick->value().has_value());
    auto stated = engine_->stat_optional(path);
    ASSERT_TRUE(stated.has_value() && stated->has_value());
    EXPECT_EQ((*stated)->path, path);
  }
  EXPECT_TRUE(cloud_.requests().empty());
}

using ListFolder = EngineTest;

// Entries come back in the order of the tree page, not sorted: z.pdf stays ahead of A and b.pdf.
TEST_F(ListFolder, OnlineAnswersInTheServicesOrder) {
  cloud_.on("GET", kDrive + "tree",
            Reply{.body = tree_page("", {node("z.pdf"), node("A", "folder"), node("b.pdf")}, 1, false)});
  auto listed = engine_->list_folder("");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> names;
  for (const auto& n : *listed) names.push_back(n.name);
  EXPECT_THAT(names, ElementsAre("z.pdf", "A", "b.pdf"));
}

// A 401 on the tree refresh does not fail the listing while the folder has cached children. The
// cached child is returned, and the drive goes offline with the session marked expired and the
// status phase set to error.
TEST_F(ListFolder, FailedRefreshFallsBackToTheCache) {
  cache_node(node("Jobs/a.pdf"));
  cloud_.on("GET", kDrive + "tree", Reply{.status = 401, .body = ""});
  LogCapture logs;
  auto listed = engine_->list_folder("Jobs");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(engine_->is_online());
  EXPECT_TRUE(engine_->is_session_expired());
  EXPECT_EQ(engine_->status_snapshot().phase, "error");
  EXPECT_EQ(engine_->status_snapshot().detail, "Drive is offline: session expired \u2014 sign in again");
  // Exactly one warning is logged for the failed refresh, naming the folder and the reason.
  int warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_EQ(e.text, "online tree refresh failed for Jobs: session expired \u2014 sign in again");
    }
  }
  EXPECT_EQ(warnings, 1);

  // Offline now: the cache answers without a request, empty for unknown folders.
  cloud_.clear_requests();
  EXPECT_EQ(engine_->list_folder("Jobs").value().size(), 1u);
  EXPECT_TRUE(engine_->list_folder("Nowhere").value().empty());
  EXPECT_TRUE(cloud_.requests().empty());
}

// With no cached children, the refresh error itself is returned. A 500 with a non-JSON body
// surfaces as invalid JSON and takes the drive offline, but unlike a 401 it leaves the
// session-expired flag unset.
TEST_F(ListFolder, FailedRefreshWithoutCachedChildrenIsTheError) {
  cloud_.on("GET", kDrive + "tree", Reply{.status = 500, .body = "x"});
  auto listed = engine_->list_folder("Empty");
  ASSERT_FALSE(listed.has_value());
  EXPECT_THAT(listed.error().message(), HasSubstr("API returned invalid JSON (500"));
  EXPECT_FALSE(engine_->is_online());
  EXPECT_FALSE(engine_->is_session_expired());
}

TEST_F(ListFolder, AFolderTheServiceNoLongerKnowsLeavesTheDriveOnline) {
  // Renamed or deleted between a stat and its listing: the service is there
  // and answers 404. What the cache still holds of it is no answer, and
  // changes must still reach the service afterwards.
  cache_node(node("Gone/a.pdf"));
  cloud_.on("GET", kDrive + "tree", Reply{.status = 404, .body = ""});
  auto listed = engine_->list_folder("Gone");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().has(ErrorKind::NotFound)) << listed.error().chain();
  EXPECT_TRUE(engine_->is_online());
  EXPECT_NE(engine_->status_snapshot().phase, "error");

  // Because the 404 kept the drive online, `create_folder` still reaches the service; offline it
  // would be refused before any request.
  cloud_.on("POST", kDrive + "folders", Reply{.body = FakeCloud::envelope(node("New", "folder"))});
  auto created = engine_->create_folder("", "New");
  EXPECT_TRUE(created.has_value()) << created.error().chain();
}

using ReadFile = EngineTest;

// A cached folder needs no request, online or offline; cached content
// needs none offline (online, the read's stat decides: sync_read_back_test).
TEST_F(ReadFile, CachedFolderAndOfflineCachedContentNeedNoRequest) {
  // Jobs is a cached folder node, and a.pdf has stored content recorded with no etag.
  cache_node(node("Jobs", "folder"));
  cache_node(node("a.pdf"));
  std::ofstream(root_ / "src") << "cached";
  ASSERT_TRUE(cache_->records().mark_cached("a.pdf", root_ / "src", std::nullopt).has_value());
  // Reading the folder fails the same way online and offline, and the cached node is enough to
  // decide it without a request.
  for (bool offline : {false, true}) {
    if (offline) go_offline();
    auto dir = engine_->read_file("Jobs");
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "path is a directory");
    EXPECT_TRUE(cloud_.requests().empty());
  }
  // The loop ended offline, so a.pdf is served from its stored file, not a temporary one. b.pdf is
  // neither cached nor reachable.
  auto copy = engine_->read_file("a.pdf");
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->temporary());
  EXPECT_EQ(read(copy->path()), "cached");
  auto missing = engine_->read_file("b.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "offline and file not cached: b.pdf");
  EXPECT_TRUE(cloud_.requests().empty());
  // The file handed to `mark_cached` is still in place after the reads.
  EXPECT_TRUE(std::filesystem::exists(root_ / "src"));
}

// Offline, the read that must not wait opens stored content under its
// hashed name and hands the open file over; everything else is left to the
// blocking read, and online everything is (the service is asked).
TEST_F(ReadFile, TheReadThatMustNotWaitOpensStoredContentOrLeavesItToTheBlockingRead) {
  // Setup: a.pdf has stored content under etag e1, flat.pdf has only a file under its plain name
  // in the content folder, and none.pdf has no content at all.
  cache_node(node("Jobs", "folder"));
  for (const char* path : {"a.pdf", "flat.pdf", "none.pdf"}) cache_node(node(path));
  std::ofstream(root_ / "src") << "cached";
  ASSERT_TRUE(cache_->records().mark_cached("a.pdf", root_ / "src", "e1").has_value());
  // A file under the old flat name is moved by the blocking read only.
  std::ofstream(cache_->folder().content_dir() / "flat.pdf") << "flat";
  // Online, `try_read_cached` answers nothing, even for the cached file or the folder.
  for (const char* path : {"a.pdf", "Jobs"}) EXPECT_FALSE(engine_->try_read_cached(path).has_value()) << path;
  go_offline();

  // The offline hit carries the stored etag and a copy at `content_path`, which is not a temporary
  // file.
  auto found = engine_->try_read_cached("a.pdf");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->etag, "e1");
  EXPECT_EQ((*found)->copy.path(), cache_->folder().content_path("a.pdf"));
  EXPECT_FALSE((*found)->copy.temporary());
  // `take_opened` moves the open descriptor out of the copy. `pread` from offset 0 into the
  // 16-byte buffer gets the 6 bytes "cached", and a second take yields an invalid Fd.
  fs_util::Fd opened = (*found)->copy.take_opened();
  ASSERT_TRUE(opened.valid());
  char bytes[16];
  EXPECT_EQ(::pread(opened.get(), bytes, sizeof bytes, 0), 6);
  EXPECT_EQ(std::string_view(bytes, 6), "cached");
  EXPECT_FALSE((*found)->copy.take_opened().valid());  // handed over once

  // flat.pdf and none.pdf leave the outer result empty, deferring to the blocking read. The folder
  // gives an outer value whose inner one is empty.
  EXPECT_FALSE(engine_->try_read_cached("flat.pdf").has_value());
  EXPECT_FALSE(engine_->try_read_cached("none.pdf").has_value());
  auto folder = engine_->try_read_cached("Jobs");
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->has_value());

  // The blocking `read_file` moves flat.pdf into place. Afterwards `try_read_cached` finds it and
  // hands over an open file, all without a request.
  auto moved = engine_->read_file("flat.pdf");
  ASSERT_TRUE(moved.has_value()) << moved.error().chain();
  EXPECT_EQ(read(moved->path()), "flat");
  auto now = engine_->try_read_cached("flat.pdf");
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_TRUE((*now)->copy.take_opened().valid());
  EXPECT_TRUE(cloud_.requests().empty());
}

// An unpinned download lands in root_/tmp under "corvane-drive-" plus 36 characters, readable and
// writable by its owner only.
TEST_F(ReadFile, UnpinnedDownloadIsTemporary) {
  const json n = node("Jobs/a.pdf");
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(n)});
  cloud_.on("GET", content_url(n), Reply{.body = "fresh"});
  std::filesystem::path path;
  {
    auto copy = engine_->read_file("Jobs/a.pdf");
    ASSERT_TRUE(copy.has_value()) << copy.error().chain();
    EXPECT_TRUE(copy->temporary());
    path = copy->path();
    EXPECT_EQ(path.parent_path(), root_ / "tmp");
    EXPECT_TRUE(path.filename().string().starts_with("corvane-drive-"));
    EXPECT_EQ(path.filename().string().size(), std::string("corvane-drive-").size() + 36);
    EXPECT_EQ(read(path), "fresh");
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Once the copy leaves scope the temporary file is removed, and the cache keeps neither content
  // nor a node record for it.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(cache_->folder().has_content("Jobs/a.pdf"));
  EXPECT_FALSE(stored_node(*cache_, "Jobs/a.pdf").has_value());
}

// Under the pin on Jobs, the download is stored as cached content with the resolved etag e9, and
// no temporary file remains.
TEST_F(ReadFile, PinnedDownloadGoesIntoTheCache) {
  ASSERT_TRUE(cache_->pins().pin("Jobs").has_value());
  const json n = node("Jobs/a.pdf", "file", {{"etag", "e9"}});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(n)});
  cloud_.on("GET", content_url(n), Reply{.body = "pinned"});
  {
    auto copy = engine_->read_file("Jobs/a.pdf");
    ASSERT_TRUE(copy.has_value());
    EXPECT_FALSE(copy->temporary());
    EXPECT_EQ(read(copy->path()), "pinned");
  }
  EXPECT_EQ(cache_->records().cached_etag("Jobs/a.pdf").value(), "e9");
  EXPECT_EQ(temp_files(), 0u);
  cloud_.clear_requests();
  // A second read is served from the cache once the stat finds it current.
  auto again = engine_->read_file("Jobs/a.pdf");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read(again->path()), "pinned");
  // The second read sends only the resolve request, with the slash of the path encoded as %2F. The
  // content URL is not fetched again.
  EXPECT_THAT(targets(), ElementsAre("GET /api/v1" + kDrive + "resolve?path=Jobs%2Fa.pdf"));
}

// Every case fails and leaves no temporary file. The three entity types are rejected, a folder is
// refused, and a 403 is reported by status. A 50000-byte body cut after 100 bytes fails with an
// unchecked message, hence its empty message.
TEST_F(ReadFile, FailuresLeaveNoTemporaryFile) {
  struct Case {
    json node;
    Reply content;
    std::string message;
  };
  const Case cases[] = {
      {node("a", "file", {{"entity_type", "file"}}), Reply{}, "unsupported entity type"},
      {node("a", "file", {{"entity_type", "Project_file"}}), Reply{}, "unsupported entity type"},
      {node("a", "file", {{"entity_type", nullptr}}), Reply{}, "unsupported entity type"},
      {node("a", "folder"), Reply{}, "path is a directory"},
      {node("a"), Reply{.status = 403, .body = ""}, "download failed: 403 Forbidden"},
      {node("a"), Reply{.body = std::string(50000, 'x'), .cut_after = 100}, ""},
  };
  for (const Case& c : cases) {
    cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(c.node)});
    // Only nodes that carry an entity_id get a content reply registered; for the rest the resolve
    // answer alone decides.
    if (c.node.contains("entity_id")) cloud_.on("GET", content_url(c.node), c.content);
    auto r = engine_->read_file("a");
    ASSERT_FALSE(r.has_value()) << c.node.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(temp_files(), 0u) << c.node.dump();
  }
}

// A read takes no more than the resolved entry's size: a body that is
// longer, announced or endless, fails by kind, and leaves neither a
// temporary file nor stored content, even under a pin; the same file at its
// size is read and stored.
TEST_F(ReadFile, ContentLongerThanItsEntryFailsAndLeavesNothing) {
  ASSERT_TRUE(cache_->pins().pin("Jobs").has_value());
  const json n = node("Jobs/a.pdf", "file", {{"size", 5}, {"etag", "e1"}});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(n)});
  // Three bodies overrun the 5-byte entry. The first is an endless chunked stream paced 4096 bytes
  // at a time. The second is a 64 MiB body that stalls after 4096 bytes. The third is a chunked
  // 6-byte body paced 2 bytes, one byte too long.
  const Reply longer[] = {
      Reply{.body = std::string(4096, 'e'), .pace_bytes = 4096, .chunked = true, .endless = true},
      Reply{.body = std::string(64 << 20, 'a'), .stall_after = 4096},
      Reply{.body = "123456", .pace_bytes = 2, .chunked = true},
  };
  for (const Reply& reply : longer) {
    cloud_.on("GET", content_url(n), reply);
    // After 3 seconds the watchdog releases a stalled reply so a read waiting on the stall cannot
    // hang the test. `release_stalled` after the read frees it in every case.
    Watchdog watchdog(std::chrono::seconds(3), [this] { cloud_.release_stalled(); });
    auto r = engine_->read_file("Jobs/a.pdf");
    cloud_.release_stalled();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge) << r.error().chain();
    EXPECT_EQ(r.error().message(), "download longer than the entry's 5 bytes");
    EXPECT_EQ(temp_files(), 0u);
    EXPECT_FALSE(cache_->folder().has_content("Jobs/a.pdf"));
  }
  // "12345" is exactly the entry's 5 bytes, so it is read, stored and read back.
  cloud_.on("GET", content_url(n), Reply{.body = "12345"});
  auto read_back = engine_->read_file("Jobs/a.pdf");
  ASSERT_TRUE(read_back.has_value()) << read_back.error().chain();
  EXPECT_EQ(read(read_back->path()), "12345");
}

TEST_F(ReadFile, ExpiredTokenIsReturnedNotNoted) {
  // Unlike a listing, a read hands a 401 back to its caller and sets nothing.
  cloud_.on("GET", kDrive + "resolve", Reply{.status = 401, .body = ""});
  // A 401 on the resolve comes back as AuthExpired, but the drive stays online and the session is
  // not marked expired.
  auto r = engine_->read_file("a.pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::AuthExpired);
  EXPECT_FALSE(engine_->is_session_expired());
  EXPECT_TRUE(engine_->is_online());

  const json n = node("a.pdf");
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(n)});
  // A 401 on the content download behaves the same and leaves no temporary file.
  cloud_.on("GET", content_url(n), Reply{.status = 401, .body = ""});
  auto download = engine_->read_file("a.pdf");
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().kind(), ErrorKind::AuthExpired);
  EXPECT_FALSE(engine_->is_session_expired());
  EXPECT_EQ(temp_files(), 0u);
}

using Changes = EngineTest;

// Without a name, the upload uses the local file name for both the name part and the file part,
// with a content type of application/pdf. Given "Other.txt", both parts use that name instead.
TEST_F(Changes, UploadNamesTheFileAndSendsNothingForAMissingOne) {
  cloud_.on("POST", kDrive + "upload", Reply{.body = FakeCloud::envelope(node("Jobs/report.pdf"))});
  std::ofstream(root_ / "report.pdf") << "pdf";
  ASSERT_TRUE(engine_->upload_file("Jobs", root_ / "report.pdf", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(engine_->upload_file("Jobs", root_ / "report.pdf", "Other.txt", std::nullopt, std::nullopt));
  auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].parts.size(), 3u);
  EXPECT_EQ(requests[0].parts[1].content, "report.pdf");
  EXPECT_EQ(requests[0].parts[2].filename, "report.pdf");
  EXPECT_EQ(requests[0].parts[2].content_type, "application/pdf");
  EXPECT_EQ(requests[1].parts[1].content, "Other.txt");
  EXPECT_EQ(requests[1].parts[2].filename, "Other.txt");
  EXPECT_TRUE(stored_node(*cache_, "Jobs/report.pdf").has_value());

  // A missing local file fails with Io and a directory path fails too. Both are refused before any
  // request, so the count stays at the earlier 2.
  auto missing = engine_->upload_file("Jobs", root_ / "absent.pdf", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  auto folder = engine_->upload_file("Jobs", root_ / "tmp" / "", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(folder.has_value());  // a folder is not a file to upload
  EXPECT_EQ(cloud_.requests().size(), 2u);
}

// Setup: the Jobs folder and Jobs/a.pdf are cached, and the file has stored content.
TEST_F(Changes, DeleteAndMoveKeepTheCacheInStep) {
  cache_node(node("Jobs", "folder"));
  cache_node(node("Jobs/a.pdf"));
  std::ofstream(root_ / "src") << "x";
  ASSERT_TRUE(cache_->records().mark_cached("Jobs/a.pdf", root_ / "src", std::nullopt).has_value());

  // A 401 on delete returns the service's failure text and, as with a read, does not mark the
  // session expired. The cache keeps Jobs/a.pdf.
  cloud_.on("DELETE", kDrive + "nodes", Reply{.status = 401, .body = FakeCloud::failure("token revoked")});
  auto refused = engine_->delete_path("Jobs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "token revoked");
  EXPECT_FALSE(engine_->is_session_expired());
  EXPECT_TRUE(stored_node(*cache_, "Jobs/a.pdf").has_value());

  // A successful move drops the old folder's node, its child's node and the child's stored
  // content, and stores the returned Done node.
  cloud_.on("PATCH", kDrive + "nodes", Reply{.body = FakeCloud::envelope(node("Done", "folder"))});
  ASSERT_TRUE(engine_->move_path("Jobs", "Done").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Jobs").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Jobs/a.pdf").has_value());
  EXPECT_FALSE(cache_->folder().has_content("Jobs/a.pdf"));
  EXPECT_TRUE(stored_node(*cache_, "Done").has_value());

  // A successful delete removes the node from the cache.
  cloud_.on("DELETE", kDrive + "nodes", Reply{.body = R"({"success":true})"});
  ASSERT_TRUE(engine_->delete_path("Done").has_value());
  EXPECT_FALSE(stored_node(*cache_, "Done").has_value());
}

// Offline, every change gets the read-only refusal, even an upload of a file that does not exist,
// so the refusal comes before any check of the file. No request is sent and the cached node is
// kept.
TEST_F(Changes, OfflineRefusesEveryChangeBeforeSendingAnything) {
  cache_node(node("a.pdf"));
  std::ofstream(root_ / "f.txt") << "x";
  go_offline();
  const std::string refusal = "offline copy is read-only; reconnect before changing files";
  EXPECT_EQ(engine_->upload_file("", root_ / "f.txt", std::nullopt, std::nullopt, std::nullopt).error().message(),
            refusal);
  EXPECT_EQ(engine_->upload_file("", root_ / "absent", std::nullopt, std::nullopt, std::nullopt).error().message(),
            refusal);
  EXPECT_EQ(engine_->create_folder("", "New").error().message(), refusal);
  EXPECT_EQ(engine_->delete_path("a.pdf").error().message(), refusal);
  EXPECT_EQ(engine_->move_path("a.pdf", "b.pdf").error().message(), refusal);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(stored_node(*cache_, "a.pdf").has_value());
}

}  // namespace
}  // namespace drive_core::testing
