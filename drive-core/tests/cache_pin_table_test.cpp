// Pins on real SQLite files: their order, what a pin covers, what
// unpinning evicts, that an unpin is all or nothing, that it flushes as
// often for a thousand contents as for one and removes each content folder
// it empties once (the file steps counted by fixtures/fs_recorder.hpp).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "cache_store_fixture.hpp"
#include "fs_recorder.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST_F(CacheStoreTest, PinningAgainMovesThePinLastAndUnreadableRowsAreSkipped) {
  sql("INSERT INTO pinned_paths VALUES ('a', '2020-01-01 00:00:00'), ('b', '2020-01-02 00:00:00')");
  sql("INSERT INTO pinned_paths VALUES (X'6869', '2020-01-03 00:00:00'), (NULL, '2020-01-04 00:00:00')");
  EXPECT_THAT(store_->pins().list_pins().value(), ElementsAre("a", "b"));

  ASSERT_TRUE(store_->pins().pin("a").has_value());
  EXPECT_THAT(store_->pins().list_pins().value(), ElementsAre("b", "a"));
  EXPECT_EQ(query("SELECT count(*) FROM pinned_paths WHERE path = 'a'")[0][0], "1");
}

TEST_F(CacheStoreTest, APinCoversItselfAndItsLiteralSubtree) {
  for (const char* pin : {"a", "a_b", "p%", "b\\s"}) ASSERT_TRUE(store_->pins().pin(pin).has_value());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},      {"a/b/c", true}, {"A/x", true},  // the prefix half ignores ASCII case
      {"A", false},     {"ab", false},   {"b", false},    {"", false},      {"a_b/f", true},
      {"axb/f", false}, {"p%/f", true},  {"pq/f", false}, {"b\\s/f", true}, {"bs/f", false},
  };
  for (const auto& [path, pinned] : cases) {
    EXPECT_EQ(store_->pins().is_pinned(path).value(), pinned) << path;
  }
}

TEST_F(CacheStoreTest, UnpinningEvictsOnlyContentsNoOtherPinCovers) {
  put_node("a", "folder");
  ASSERT_TRUE(store_->pins().pin("a").has_value());
  ASSERT_TRUE(store_->pins().pin("a/b").has_value());
  cache("a/x.pdf", "x");
  cache("a/b/y.pdf", "y");
  fs::path x_file = store_->folder().content_path("a/x.pdf");

  ASSERT_TRUE(store_->unpin("a").has_value());
  EXPECT_THAT(store_->pins().list_pins().value(), ElementsAre("a/b"));
  EXPECT_EQ(store_->records().cached_etag("a/x.pdf").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(x_file));
  EXPECT_FALSE(fs::exists(x_file.parent_path()));
  EXPECT_EQ(store_->records().cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->folder().has_content("a/b/y.pdf"));
  EXPECT_TRUE(stored_node(*store_, "a").has_value());  // the tree is untouched

  ASSERT_TRUE(store_->pins().pin("a").has_value());
  ASSERT_TRUE(store_->unpin("a/b").has_value());
  EXPECT_EQ(store_->records().cached_etag("a/b/y.pdf").value(), "e");
  EXPECT_TRUE(store_->folder().has_content("a/b/y.pdf"));
}

// Makes SQLite refuse to delete one row, so that an unpin fails part way.
std::string refuse_delete(const std::string& table, const std::string& path) {
  return fmt::format(
      "CREATE TRIGGER refuse BEFORE DELETE ON {} WHEN OLD.path = '{}' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      table, path);
}

TEST_F(CacheStoreTest, AnUnpinThatFailsPartWayRemovesNothing) {
  struct Case {
    const char* label;
    std::string trigger;
    std::function<Result<void>(CacheStore&)> run;
    bool pinned;  // the folder is pinned before the run
  };
  // The contents sort f-0 ... f-4, so the refused f-2 comes after two
  // evictions that a row-by-row commit would already have kept.
  const std::vector<Case> cases = {
      {"the pin's own row refused", refuse_delete("pinned_paths", "a"), [](CacheStore& s) { return s.unpin("a"); },
       true},
      {"the third eviction refused", refuse_delete("cached_files", "a/f-2.pdf"),
       [](CacheStore& s) { return s.unpin("a"); }, true},
      {"an eviction after a stopped copy refused", refuse_delete("cached_files", "a/f-2.pdf"),
       [](CacheStore& s) { return s.evict_uncovered("a"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.pinned) {
      ASSERT_TRUE(store_->pins().pin("a").has_value());
    }
    std::vector<fs::path> files;
    for (int i = 0; i < 5; ++i) {
      const std::string path = fmt::format("a/f-{}.pdf", i);
      cache(path, path);
      files.push_back(store_->folder().content_path(path));
    }
    sql(c.trigger);

    auto failed = c.run(*store_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Sqlite);
    EXPECT_EQ(failed.error().chain(), "refused");
    EXPECT_EQ(store_->pins().is_pinned("a").value(), c.pinned);
    EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "5");
    for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file)) << file;
    // Written through another connection without a busy wait: the store
    // left no transaction open.
    sql("INSERT INTO sync_state (key, value) VALUES ('probe', 'x')");
    sql("DELETE FROM sync_state");

    sql("DROP TRIGGER refuse");
    ASSERT_TRUE(c.run(*store_).has_value());
    EXPECT_FALSE(store_->pins().is_pinned("a").value());
    EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "0");
    for (const fs::path& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  }
}

// What an unpin of a folder holding `contents` stored files made reach the
// disk: its commits and its flushes (fsync, fdatasync, syncfs, sync) of the
// database, its journal and the content folder.
struct UnpinSteps {
  std::size_t commits = 0;
  std::size_t flushes = 0;
};

TEST_F(CacheStoreTest, AnUnpinCommitsAndFlushesOnceHoweverManyContentsItEvicts) {
  const auto unpin_recorded = [this](const std::string& folder, int contents) {
    EXPECT_TRUE(store_->pins().pin(folder).has_value());
    // Stored as a recording leaves them, without a flush each: a file under
    // the content name (empty, so the kept usage stays right) and its row.
    std::string rows;
    for (int i = 0; i < contents; ++i) {
      const std::string path = fmt::format("{}/f-{:04}.pdf", folder, i);
      write_file(store_->folder().content_path(path), "");
      rows += fmt::format("{}('{}', 'e')", i == 0 ? "" : ", ", path);
    }
    sql("INSERT INTO cached_files (path, etag) VALUES " + rows);
    UnpinSteps steps;
    testing::FsRecording recording(cache_dir_, cache_dir_ / "drive.db");
    EXPECT_TRUE(store_->unpin(folder).has_value());
    const std::vector<testing::power_cut::Event> events = recording.finish();
    using K = testing::power_cut::Event::Kind;
    for (const auto& e : events) {
      if (e.kind == K::Commit) ++steps.commits;
      if (e.kind == K::SyncFile || e.kind == K::SyncFolder || e.kind == K::SyncAll) ++steps.flushes;
    }
    --steps.commits;  // the recording's own first, the database as it was
    EXPECT_EQ(query(fmt::format("SELECT count(*) FROM cached_files WHERE path LIKE '{}/%'", folder))[0][0], "0");
    return steps;
  };
  const UnpinSteps one = unpin_recorded("one", 1);
  const UnpinSteps many = unpin_recorded("many", 1000);
  EXPECT_EQ(one.commits, 1u);
  EXPECT_EQ(many.commits, 1u);
  EXPECT_GT(one.flushes, 0u) << "the recording sees the database's flushes";
  EXPECT_EQ(many.flushes, one.flushes);
}

// A removal of many stored files removes each two-digit content folder it
// empties once, after its unlinks, and tries no folder twice: not an
// rmdir after every unlink, which fails for all but a folder's last file.
// Folders that still hold a file of another pin stay.
TEST_F(CacheStoreTest, ARemovalOfManyFilesRemovesEachFolderItEmptiesOnce) {
  struct Case {
    const char* name;
    std::function<Result<void>(CacheStore&, const std::string& folder)> remove;
  };
  const std::vector<Case> cases = {
      {"unpin", [](CacheStore& s, const std::string& folder) { return s.unpin(folder); }},
      {"subtree removal", [](CacheStore& s, const std::string& folder) { return s.delete_subtree(folder); }},
  };
  std::set<fs::path> kept_folders;  // those of every case's other pin, which stay
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gone = fmt::format("Gone {}", c.name);
    const std::string kept = fmt::format("Kept {}", c.name);
    ASSERT_TRUE(store_->pins().pin(gone).has_value());
    ASSERT_TRUE(store_->pins().pin(kept).has_value());
    // 700 files over most of the 256 folders, 40 of another pin in some of them.
    std::set<fs::path> gone_folders;
    std::string rows;
    const auto store_file = [&](const std::string& path, std::set<fs::path>& folders) {
      const fs::path file = store_->folder().content_path(path);
      write_file(file, "");
      folders.insert(file.parent_path());
      rows += fmt::format("{}('{}', 'e')", rows.empty() ? "" : ", ", path);
    };
    for (int i = 0; i < 700; ++i) store_file(fmt::format("{}/f-{:03}.pdf", gone, i), gone_folders);
    for (int i = 0; i < 40; ++i) store_file(fmt::format("{}/f-{:03}.pdf", kept, i), kept_folders);
    sql("INSERT INTO cached_files (path, etag) VALUES " + rows);

    testing::FsRecording recording(cache_dir_ / "files", cache_dir_ / "drive.db");
    ASSERT_TRUE(c.remove(*store_, gone).has_value());
    std::map<std::string, int> tries;  // rmdir calls by folder, failed ones too
    for (const auto& e : recording.finish()) {
      using K = testing::power_cut::Event::Kind;
      if (e.kind == K::RemoveFolder || (e.kind == K::RemoveFailed && fs::is_directory(cache_dir_ / "files" / e.path))) {
        ++tries[e.path];
      }
    }
    for (const auto& [folder, count] : tries) {
      EXPECT_EQ(count, 1) << folder;
      EXPECT_TRUE(gone_folders.contains(cache_dir_ / "files" / folder)) << folder;
    }
    for (const fs::path& folder : gone_folders) {
      EXPECT_EQ(fs::exists(folder), kept_folders.contains(folder)) << folder;
    }
    for (const fs::path& folder : kept_folders) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
}

}  // namespace
}  // namespace drive_core::cache
