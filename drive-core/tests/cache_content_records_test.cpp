// The records of stored contents: recording one file or a group, torn
// files never seen, concurrent recordings, and the etag rows of a subtree.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "cache_store_fixture.hpp"
#include "file_size_limit.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

TEST_F(CacheStoreTest, MarkCachedCopiesUnderTheHashedNameAndKeepsTheSource) {
  fs::path from = source("contents");
  auto stored = store_->records().mark_cached("Jobs/Kitchen/plan.pdf", from, std::string("etag-1"));
  ASSERT_TRUE(stored.has_value()) << stored.error().chain();

  std::string hash = sha256_hex("Jobs/Kitchen/plan.pdf");
  EXPECT_EQ(*stored, cache_dir_ / "files" / hash.substr(0, 2) / hash);
  EXPECT_EQ(store_->folder().content_path("Jobs/Kitchen/plan.pdf"), *stored);
  EXPECT_EQ(read_file(*stored), "contents");
  EXPECT_EQ(read_file(from), "contents");
  EXPECT_TRUE(store_->folder().has_content("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(store_->records().cached_etag("Jobs/Kitchen/plan.pdf").value(), "etag-1");

  ASSERT_TRUE(store_->records().mark_cached("Jobs/Kitchen/plan.pdf", source("v2"), std::nullopt).has_value());
  EXPECT_EQ(read_file(*stored), "v2");
  EXPECT_EQ(store_->records().cached_etag("Jobs/Kitchen/plan.pdf").value(), std::nullopt);
  EXPECT_EQ(store_->records().cached_etag("never/stored").value(), std::nullopt);
}

// A copy that fails partway must leave the content file and its etag as they were. A limit of 10
// bytes per file cannot hold the 100-byte source, so the copy fails and an Io error is expected.
TEST_F(CacheStoreTest, AFailedCopyLeavesTheOldContentAndNoTemporaryFile) {
  cache("doc.txt", "old", "etag-old");
  fs::path target = store_->folder().content_path("doc.txt");
  fs::path big = source(std::string(100, 'n'));

  // The recording runs inside the limit's callback. Its result is returned out of it so it can be
  // checked once the limit is gone.
  auto failed = testing::with_file_size_limit(
      10, [&] { return store_->records().mark_cached("doc.txt", big, std::string("etag-new")); });

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(read_file(target), "old");
  // One entry in the two-digit folder means only the old content file is there. A temporary copy
  // left behind would make the count two.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(store_->records().cached_etag("doc.txt").value(), "etag-old");
}

// A reader must always see one whole version: 256 KiB all of 'A' or all of 'B', never a short file
// or a mix of the two.
TEST_F(CacheStoreTest, AReaderNeverSeesAPartlyWrittenContentFile) {
  const std::size_t size = 256 * 1024;
  const fs::path sources[2] = {source(std::string(size, 'A')), source(std::string(size, 'B'))};
  ASSERT_TRUE(store_->records().mark_cached("big.bin", sources[0], std::nullopt).has_value());
  fs::path target = store_->folder().content_path("big.bin");

  std::atomic<bool> done{false};
  // Forty recordings alternate the two sources. With i starting at 1, the first of them writes the
  // 'B' source over the 'A' content stored above.
  std::thread writer([&] {
    for (int i = 1; i <= 40; ++i) {
      EXPECT_TRUE(store_->records().mark_cached("big.bin", sources[i % 2], std::nullopt).has_value());
    }
    done = true;
  });
  int reads = 0;
  int torn = 0;
  // The reads == 0 test makes at least one read happen even if the writer is done before this loop
  // first runs.
  while (!done || reads == 0) {
    std::string bytes = read_file(target);
    ++reads;
    // The size is checked first, so a short file counts as torn. A full-size file counts as whole
    // only if every byte equals its first byte.
    bool whole = bytes.size() == size && bytes.find_first_not_of(bytes.front()) == std::string::npos;
    if (!whole) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(CacheStoreTest, ConcurrentRecordingsOfOnePathKeepEachFileWithItsOwnEtag) {
  // Every recording's content is its etag, so any pairing can be checked.
  // In memory where the machine has a tmpfs: the many rounds it takes to
  // catch a bad pairing would otherwise wait on fsync.
  fs::path folder = root_ / "company" / "cache";
  // The store is reopened in a fresh folder under /dev/shm. It replaces the fixture's store for
  // the rest of this test.
  if (fs::is_directory("/dev/shm")) {
    folder = fs::path("/dev/shm") / ("cache-store-test-" + uuid_v4_simple());
    auto opened = CacheStore::open(folder);
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    store_ = *opened;
  }
  // Only a folder under /dev/shm is removed here. When the tmpfs is missing, the folder stays the
  // fixture's own.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      if (folder.string().starts_with("/dev/shm/")) fs::remove_all(folder);
    }
  } cleanup{folder};
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::vector<fs::path> sources;
  for (int t = 0; t < kThreads; ++t) sources.push_back(source(""));
  // The barrier counts the eight recording threads and the main thread. Each round therefore
  // passes it twice with all nine arriving.
  std::barrier round(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string etag = "etag-" + std::to_string(t) + "-" + std::to_string(r);
        write_file(sources[t], etag);
        round.arrive_and_wait();  // all record at once
        EXPECT_TRUE(store_->records().mark_cached("shared/doc.pdf", sources[t], etag).has_value());
        round.arrive_and_wait();  // the test checks the pair
      }
    });
  }
  int mismatched = 0;
  for (int r = 0; r < kRounds; ++r) {
    // The first wait lets the round's eight recordings start together. The second returns only
    // after all eight have finished, so the read below sees a settled file and row.
    round.arrive_and_wait();
    round.arrive_and_wait();
    const std::string content = read_file(store_->folder().content_path("shared/doc.pdf"));
    // Each thread's source holds the very etag it records. A file paired with another recording's
    // etag therefore shows as a difference here.
    if (store_->records().cached_etag("shared/doc.pdf").value() != content) ++mismatched;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatched, 0) << "of " << kRounds << " rounds";
}

// temp_copies collects every entry at any depth below the folder whose name contains ".tmp-". The
// tests read that as a temporary copy left behind.
std::vector<fs::path> temp_copies(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

TEST_F(CacheStoreTest, AGroupOfRecordingsStoresWhatOneByOneRecordingsWould) {
  cache("Jobs/old.pdf", "old content", "e0");
  std::vector<StagedContent> group;
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> files = {
      {"Jobs/old.pdf", "new content", "e1"}, {"Jobs/a.dxf", "aaaa", std::nullopt}, {"Other/b.txt", "", "e2"}};
  std::vector<fs::path> sources;
  for (const auto& [path, bytes, etag] : files) {
    sources.push_back(source(bytes));
    auto staged = store_->records().stage_content(path, sources.back(), etag);
    ASSERT_TRUE(staged.has_value()) << staged.error().chain();
    group.push_back(std::move(*staged));
  }
  // Staged only: readers still see the old content, and no row is new.
  EXPECT_EQ(read_file(store_->folder().content_path("Jobs/old.pdf")), "old content");
  EXPECT_FALSE(fs::exists(store_->folder().content_path("Jobs/a.dxf")));
  EXPECT_EQ(store_->records().cached_etag("Jobs/old.pdf").value(), "e0");

  // record_staged takes the whole group and returns one result per staged entry. The checks below
  // pair results with files by index, so the order must match.
  auto recorded = store_->records().record_staged(std::move(group));
  ASSERT_EQ(recorded.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, bytes, etag] = files[i];
    ASSERT_TRUE(recorded[i].has_value()) << recorded[i].error().chain();
    EXPECT_EQ(*recorded[i], store_->folder().content_path(path));
    EXPECT_EQ(read_file(*recorded[i]), bytes) << path;
    EXPECT_EQ(store_->records().cached_etag(path).value(), etag) << path;
    // Recording copies and never moves, so every source file is still there afterwards.
    EXPECT_TRUE(fs::exists(sources[i]));
  }
  EXPECT_THAT(temp_copies(cache_dir_ / "files"), IsEmpty());

  // A group let go without being recorded leaves nothing behind.
  {
    // The staged entry is destroyed at the closing brace. Letting it go must remove its staged
    // copy and write no row.
    auto staged = store_->records().stage_content("Jobs/dropped.pdf", source("x"), "e3");
    ASSERT_TRUE(staged.has_value());
  }
  EXPECT_THAT(temp_copies(cache_dir_ / "files"), IsEmpty());
  EXPECT_FALSE(store_->records().cached_etag("Jobs/dropped.pdf").value().has_value());
}

// Every write to the stored contents' rows counts once it has ended, so
// that a pass that read them can tell they are still as it read them;
// reads count nothing.
TEST_F(CacheStoreTest, EveryWriteOfTheStoredContentsIsCounted) {
  // The pin is made before counting starts, so that unpinning it is the last step measured.
  ASSERT_TRUE(store_->pins().pin("Kept").has_value());
  const auto staged_group = [&] {
    std::vector<StagedContent> group;
    group.push_back(*store_->records().stage_content("P/g", source("g"), "g1"));
    for (const auto& recorded : store_->records().record_staged(std::move(group))) ASSERT_TRUE(recorded.has_value());
  };
  // Each step carries whether it must raise the count of content writes.
  const std::vector<std::tuple<const char*, std::function<void()>, bool>> steps = {
      {"stored", [&] { cache("P/a", "a"); }, true},
      {"stored again", [&] { cache("P/a", "a2", "e2"); }, true},
      {"stored as a group", staged_group, true},
      {"read", [&] { ASSERT_TRUE(store_->records().cached_etag("P/a").has_value()); }, false},
      {"read under a folder", [&] { ASSERT_TRUE(store_->records().cached_etags_under("P").has_value()); }, false},
      {"looked up", [&] { ASSERT_TRUE(store_->folder().has_content("P/a")); }, false},
      {"a subtree deleted", [&] { ASSERT_TRUE(store_->delete_subtree("P/g").has_value()); }, true},
      {"moved with its content",
       [&] {
         const api::DriveNode moved{.name = "m", .path = "P/m", .type = "file"};
         ASSERT_TRUE(store_->record_move("P/a", "P/m", moved, /*carry_content=*/true).has_value());
       },
       true},
      {"dropped", [&] { ASSERT_TRUE(store_->drop_content("P/m").has_value()); }, true},
      {"evicted", [&] { ASSERT_TRUE(store_->evict_uncovered("P").has_value()); }, true},
      {"unpinned", [&] { ASSERT_TRUE(store_->unpin("Kept").has_value()); }, true},
  };
  for (const auto& [what, step, writes] : steps) {
    // Only a rise is checked, not its size. A step that writes several rows passes if the count
    // grows at all, and a read fails if it moves the count.
    const std::uint64_t before = store_->records().content_writes();
    step();
    EXPECT_EQ(store_->records().content_writes() > before, writes) << what;
  }
}

// The etags a pass compares one listing's files with: the rows of the
// folder's direct children, byte for byte, and nothing deeper.
TEST_F(CacheStoreTest, StoredEtagsOfAFoldersChildrenAreItsDirectChildrenByteForByte) {
  // The names sit next to "a" in every way a loose match could slip: the prefixes "ab" and "a0",
  // the other case "A", the LIKE wildcards in "a_b" and "a%", the near miss "axb", and the deeper
  // "a/b/z".
  for (const char* path : {"a", "a/x", "a/y", "a/b/z", "ab/x", "a0", "A/x", "a_b/x", "axb/y", "top", "a%/q", "b/z"}) {
    cache(path, "c", std::string("e-") + path);
  }
  // A row with no etag is still a child. It must come back as an empty etag, not be left out.
  cache("a/none", "c", std::nullopt);
  const std::vector<std::pair<std::string, std::map<std::string, std::optional<std::string>>>> cases = {
      {"a", {{"a/x", "e-a/x"}, {"a/y", "e-a/y"}, {"a/none", std::nullopt}}},
      {"A", {{"A/x", "e-A/x"}}},
      {"a_b", {{"a_b/x", "e-a_b/x"}}},
      {"a%", {{"a%/q", "e-a%/q"}}},
      {"a/b", {{"a/b/z", "e-a/b/z"}}},
      {"", {{"a", "e-a"}, {"a0", "e-a0"}, {"top", "e-top"}}},
      {"missing", {}},
  };
  for (const auto& [folder, expected] : cases) {
    auto rows = store_->records().cached_etags_of_children(folder);
    ASSERT_TRUE(rows.has_value()) << folder;
    std::map<std::string, std::optional<std::string>> read;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      // The etag is copied into an owning std::optional<std::string> so the map compares equal to
      // the expected one.
      const ChildEtags::Row row = (*rows)[i];
      read.emplace(row.path, row.etag ? std::optional<std::string>(*row.etag) : std::nullopt);
    }
    EXPECT_EQ(read, expected) << folder;
  }
}

TEST_F(CacheStoreTest, StoredEtagsUnderAFolderAreItsSubtreeByteForByte) {
  for (const char* path : {"a", "a/x", "a/b/y", "ab/x", "a0", "a.b", "A/x", "b/z"})
    cache(path, "c", std::string("e-") + path);
  cache("a/none", "c", std::nullopt);
  auto under_a = store_->records().cached_etags_under("a");
  ASSERT_TRUE(under_a.has_value());
  std::set<std::string> paths;
  for (const auto& [path, etag] : *under_a) {
    paths.insert(std::string(path));
    // find must return the address of the very row the iteration yields, not merely a row with the
    // same path.
    ASSERT_EQ(under_a->find(path),
              &*std::find_if(under_a->begin(), under_a->end(), [&](const auto& row) { return row.path == path; }));
    EXPECT_EQ(etag, store_->records().cached_etag(path).value()) << path;
    // is_under is checked against the query's own rows. It holds for "a" itself and for anything
    // below "a/", but not for "ab/x" or "a.b".
    EXPECT_TRUE(ContentRecords::is_under("a", path)) << path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a", "a/x", "a/b/y", "a/none"}));
  EXPECT_EQ(under_a->find("ab/x"), nullptr);
  for (const char* path : {"ab/x", "a0", "a.b", "A/x", "b/z"})
    EXPECT_FALSE(ContentRecords::is_under("a", path)) << path;
  // The root holds all nine rows: the eight named above and "a/none".
  EXPECT_EQ(store_->records().cached_etags_under("").value().size(), 9u);
  EXPECT_TRUE(ContentRecords::is_under("", "b/z"));

  // Enough rows that their texts fill several blocks.
  sql("INSERT INTO cached_files (path, etag) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 3000) SELECT 'big/' || printf('%05d', i), printf('%040d', i) FROM n");
  auto big = store_->records().cached_etags_under("big");
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->size(), 3000u);
  for (int i = 1; i <= 3000; ++i) {
    // Every row must be found by its exact name. For example, i = 42 looks up "big/00042" and
    // expects thirty-eight zeros followed by "42".
    const auto* row = big->find(fmt::format("big/{:05}", i));
    ASSERT_NE(row, nullptr) << i;
    ASSERT_EQ(row->etag, fmt::format("{:040}", i)) << i;
  }
}

}  // namespace
}  // namespace drive_core::cache
