// The content folder of the offline cache: legacy flat names, the snapshot
// of names, the stamp of its folders, removal and the bytes the folder
// holds.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/content_stamp.hpp"
#include "cache/pin_table.hpp"
#include "cache/owner_lock.hpp"
#include "cache_store_fixture.hpp"

namespace drive_core::cache {
namespace {

namespace fs = std::filesystem;

TEST_F(CacheStoreTest, AFlatNamedFileIsFoundAndMovedToItsHashedName) {
  fs::path flat = cache_dir_ / "files" / "Jobs__Kitchen__plan.pdf";
  write_file(flat, "legacy");

  auto found = store_->folder().locate_content("Jobs/Kitchen/plan.pdf");
  ASSERT_TRUE(found.has_value()) << found.error().chain();
  EXPECT_EQ(*found, store_->folder().content_path("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(read_file(**found), "legacy");
  EXPECT_FALSE(fs::exists(flat));
  EXPECT_TRUE(store_->folder().has_content("Jobs/Kitchen/plan.pdf"));
  EXPECT_EQ(store_->folder().locate_content("Jobs/Kitchen/other.pdf").value(), std::nullopt);
}

TEST_F(CacheStoreTest, AContentSnapshotAnswersAsTheLookUpsDo) {
  // Content under every kind of name the look-up knows, then a snapshot.
  const fs::path files = cache_dir_ / "files";
  write_file(store_->folder().content_path("Jobs/hashed.pdf"), "hashed");
  write_file(files / "Jobs__flat.pdf", "legacy");
  write_file(files / "linked-target", "through a link");
  fs::create_directories(store_->folder().content_path("Jobs/linked.pdf").parent_path());
  fs::create_symlink(files / "linked-target", store_->folder().content_path("Jobs/linked.pdf"));
  fs::create_directories(store_->folder().content_path("Jobs/dangling.pdf").parent_path());
  fs::create_symlink(files / "nowhere", store_->folder().content_path("Jobs/dangling.pdf"));
  // A hashed name in a folder it does not belong to is no content file.
  const std::string stray = sha256_hex("Jobs/stray.pdf");
  write_file(files / (stray[0] == 'a' ? "bb" : "aa") / stray, "misplaced");
  // More files than a snapshot searches whole: it looks in their buckets.
  constexpr int kMany = 5000;
  for (int i = 0; i < kMany; ++i) write_file(store_->folder().content_path(fmt::format("Many/{}.pdf", i)), "x");

  struct Case {
    std::string path;
    bool present;
  };
  const std::vector<Case> cases = {
      {"Jobs/hashed.pdf", true}, {"Jobs/flat.pdf", true},     {"Jobs/linked.pdf", true}, {"Jobs/dangling.pdf", false},
      {"Jobs/stray.pdf", false}, {"Jobs/missing.pdf", false}, {"Many/7.pdf", true},
  };
  // Whole, cut short after a few names, and of nothing: the answers agree.
  for (const std::size_t budget : {std::size_t{1} << 20, std::size_t{5}, std::size_t{0}}) {
    const ContentSnapshot snapshot = store_->folder().content_snapshot(budget);
    for (const Case& c : cases) {
      EXPECT_EQ(store_->folder().has_content(c.path, snapshot), c.present) << c.path << " with budget " << budget;
    }
  }
  const ContentSnapshot whole = store_->folder().content_snapshot(1 << 20);
  EXPECT_TRUE(whole.holds("Jobs/hashed.pdf"));
  EXPECT_FALSE(whole.holds("Jobs/linked.pdf"));  // left to the look-up
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(whole.holds(fmt::format("Many/{}.pdf", i))) << i;
    ASSERT_FALSE(whole.holds(fmt::format("Many/{}.pdf.not", i))) << i;
  }

  // Content removed after the snapshot is still counted, as a look-up made
  // then would have; content added after it is found by the look-up.
  const ContentSnapshot before = store_->folder().content_snapshot(1 << 20);
  ASSERT_TRUE(store_->folder().remove_content("Jobs/hashed.pdf").has_value());
  write_file(store_->folder().content_path("Jobs/new.pdf"), "new");
  EXPECT_TRUE(store_->folder().has_content("Jobs/hashed.pdf", before));
  EXPECT_TRUE(store_->folder().has_content("Jobs/new.pdf", before));
}

// When a stamp vouches that no content file came or went since an earlier
// one: every folder as it was, on a file system whose times come from this
// machine's clock, and changed long enough before the earlier stamp that a
// change after it could not carry the same time.
TEST(ContentStamp, VouchesOnlyForFoldersUnchangedAndSettledBeforeIt) {
  constexpr std::int64_t kMs = 1'000'000, kS = 1'000 * kMs;
  ContentStamp base;
  base.trusted = true;
  base.taken_ns = 100 * kS;
  base.folders[0x00] = {true, 1, 10, 50 * kS + 123, 50 * kS + 456};
  base.folders[0x7f] = {true, 1, 11, 60 * kS + 1, 60 * kS + 2};
  using Edit = std::function<void(ContentStamp & earlier, ContentStamp & now)>;
  const std::vector<std::tuple<const char*, Edit, bool>> cases = {
      {"the same", [](auto&, auto&) {}, true},
      {"taken later", [](auto&, ContentStamp& now) { now.taken_ns += 1000 * kS; }, true},
      {"modified", [](auto&, ContentStamp& now) { now.folders[0x7f].modified_ns += 1; }, false},
      {"changed", [](auto&, ContentStamp& now) { now.folders[0x00].changed_ns += kS; }, false},
      {"another folder", [](auto&, ContentStamp& now) { now.folders[0x00].inode = 12; }, false},
      {"on another device", [](auto&, ContentStamp& now) { now.folders[0x00].device = 2; }, false},
      {"removed", [](auto&, ContentStamp& now) { now.folders[0x00] = {}; }, false},
      {"made",
       [](auto&, ContentStamp& now) {
         now.folders[0x42] = {true, 1, 13, 99 * kS, 99 * kS};
       },
       false},
      {"changed just before the earlier stamp",
       [](ContentStamp& earlier, ContentStamp& now) {
         now.folders[0x00].changed_ns = earlier.folders[0x00].changed_ns = earlier.taken_ns - 50 * kMs;
       },
       false},
      {"changed after the earlier stamp",
       [](ContentStamp& earlier, ContentStamp& now) {
         now.folders[0x00].modified_ns = earlier.folders[0x00].modified_ns = earlier.taken_ns + kMs;
       },
       false},
      {"changed a little while before the earlier stamp",
       [](ContentStamp& earlier, ContentStamp& now) {
         now.folders[0x00].changed_ns = earlier.folders[0x00].changed_ns = earlier.taken_ns - 150 * kMs;
       },
       true},
      {"times in whole seconds, a second before",
       [](ContentStamp& earlier, ContentStamp& now) {
         now.folders[0x00] = earlier.folders[0x00] = {true, 1, 10, 99 * kS, 99 * kS};
       },
       false},
      {"times in whole seconds, three seconds before",
       [](ContentStamp& earlier, ContentStamp& now) {
         now.folders[0x00] = earlier.folders[0x00] = {true, 1, 10, 97 * kS, 97 * kS};
       },
       true},
      {"earlier untrusted", [](ContentStamp& earlier, auto&) { earlier.trusted = false; }, false},
      {"now untrusted", [](auto&, ContentStamp& now) { now.trusted = false; }, false},
  };
  for (const auto& [what, edit, vouches] : cases) {
    ContentStamp earlier = base, now = base;
    edit(earlier, now);
    EXPECT_EQ(unchanged_since(earlier, now), vouches) << what;
  }

  constexpr std::uint64_t kNfs = 0x6969, kFuse = 0x65735546, kVfat = 0x4d44, kExt = 0xEF53, kTmpfs = 0x01021994;
  for (const auto& [type, trusted] :
       {std::pair{kExt, true}, {kTmpfs, true}, {kNfs, false}, {kFuse, false}, {kVfat, false}}) {
    EXPECT_EQ(trusts_change_times(type), trusted) << std::hex << type;
  }
}

// The stamps of a real content folder: a file stored, removed or renamed in
// a two-digit folder, or the folder itself removed, shows; nothing else
// does. The stamps' clock runs ahead, as if each came a while after the
// changes before it.
TEST_F(CacheStoreTest, AStampShowsEveryNameThatCameOrWentInTheContentFolder) {
  ContentFolder& folder = store_->folder();
  if (!folder.stamp().trusted) GTEST_SKIP() << "the temporary folder's file system keeps no trusted times";
  folder.set_stamp_clock([] { return wall_clock_ns() + std::int64_t{5'000'000'000}; });
  cache("P/a", "a");
  cache("P/b", "b");
  const fs::path a = folder.content_path("P/a");
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a file stored", [&] { cache("P/c", "c"); }},
      {"a file stored again", [&] { cache("P/a", "a2"); }},
      {"a file removed behind the store", [&] { fs::remove(a); }},
      {"a file put back behind the store", [&] { write_file(a, "back"); }},
      {"a file renamed in its folder", [&] { fs::rename(a, a.parent_path() / "elsewhere"); }},
      {"a two-digit folder removed", [&] { fs::remove_all(folder.content_path("P/b").parent_path()); }},
      {"an empty two-digit folder made",
       [&] {
         for (int value = 0; value < 256; ++value) {
           if (fs::create_directory(cache_dir_ / "files" / fmt::format("{:02x}", value))) return;
         }
       }},
  };
  for (const auto& [what, change] : changes) {
    const ContentStamp before = folder.stamp();
    change();
    EXPECT_EQ(unchanged_since(before, folder.stamp()), std::string_view(what) == "nothing") << what;
  }
  // Without the clock ahead, a folder changed just now is vouched for by no
  // stamp: a change in the same tick of the file system's clock could
  // leave its times as they are.
  folder.set_stamp_clock(wall_clock_ns);
  cache("P/d", "d");
  const ContentStamp just_after = folder.stamp();
  EXPECT_FALSE(unchanged_since(just_after, folder.stamp()));
}

TEST_F(CacheStoreTest, PathsWhoseFlatNameIsNotOnePlainComponentNeverReachTheFlatName) {
  // Each drive path with the entry a naive flat-name look-up would reach.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"..", cache_dir_},           // the cache folder itself
      {".", cache_dir_ / "files"},  // the content folder
      {"", cache_dir_ / "files"},   // the root
      {"a\\b", cache_dir_ / "files" / "a\\b"},
      {"c:d", cache_dir_ / "files" / "c:d"},
      {std::string("n\0ul", 4), cache_dir_ / "files" / "n"},  // cut short at the NUL
  };
  for (const auto& [path, reached] : cases) {
    SCOPED_TRACE(path);
    if (!fs::exists(reached)) write_file(reached, "not content");
    EXPECT_EQ(store_->folder().locate_content(path).value(), std::nullopt);
    EXPECT_FALSE(store_->folder().has_content(path));
    EXPECT_TRUE(store_->folder().remove_content(path).has_value());
    EXPECT_TRUE(fs::exists(reached));
    EXPECT_FALSE(fs::exists(store_->folder().content_path(path)));
  }
  EXPECT_TRUE(fs::exists(cache_dir_ / "drive.db"));
}

TEST_F(CacheStoreTest, RemovingContentDeletesBothNamesAndEmptyHashFoldersButNeverTheContentFolder) {
  cache("a/b.txt", "hashed");
  write_file(cache_dir_ / "files" / "a__b.txt", "flat");
  fs::path hashed = store_->folder().content_path("a/b.txt");

  // Another path whose content file shares the two-digit folder.
  std::string neighbour;
  for (int i = 0; neighbour.empty(); ++i) {
    std::string candidate = "n" + std::to_string(i);
    if (store_->folder().content_path(candidate).parent_path() == hashed.parent_path()) neighbour = candidate;
  }
  cache(neighbour, "n");
  ASSERT_TRUE(store_->folder().remove_content("a/b.txt").has_value());
  EXPECT_FALSE(fs::exists(hashed));
  EXPECT_FALSE(fs::exists(cache_dir_ / "files" / "a__b.txt"));
  EXPECT_TRUE(fs::exists(hashed.parent_path()));
  EXPECT_EQ(query("SELECT count(*) FROM cached_files")[0][0], "2");  // rows are the caller's

  ASSERT_TRUE(store_->folder().remove_content(neighbour).has_value());
  EXPECT_FALSE(fs::exists(hashed.parent_path()));
  write_file(cache_dir_ / "files" / "only", "x");
  ASSERT_TRUE(store_->folder().remove_content("only").has_value());
  EXPECT_TRUE(fs::is_directory(cache_dir_ / "files"));
  EXPECT_TRUE(store_->folder().remove_content("never/there").has_value());
}

TEST_F(CacheStoreTest, ContentSizeCountsEveryFileAndIsZeroWithoutTheFolder) {
  EXPECT_EQ(store_->folder().content_size().value(), 0u);
  cache("one", std::string(10, 'x'));
  cache("dir/two", std::string(20, 'x'));
  write_file(cache_dir_ / "files" / "dir__flat", std::string(5, 'x'));
  write_file(cache_dir_ / "files" / "deep" / "er" / "still", std::string(7, 'x'));
  EXPECT_EQ(store_->folder().content_size().value(), 42u);

  // A link to a file counts its target; a link to a folder is not walked
  // (here it would loop for ever); a dangling link counts nothing.
  fs::create_symlink(cache_dir_ / "files" / "dir__flat", cache_dir_ / "files" / "deep" / "to-flat");
  fs::create_directory_symlink(cache_dir_ / "files", cache_dir_ / "files" / "deep" / "loop");
  fs::create_symlink(cache_dir_ / "files" / "gone", cache_dir_ / "files" / "dangling");
  EXPECT_EQ(store_->folder().content_size().value(), 47u);

  fs::remove_all(cache_dir_ / "files");
  EXPECT_EQ(store_->folder().content_size().value(), 0u);
}

TEST_F(CacheStoreTest, TheKeptUsageFollowsEveryChangeOfTheContentFolder) {
  // Files that were there before the store opened are measured once: the
  // cache folder as an earlier version left it, without a lock file (and so
  // without a record of a clean end).
  store_.reset();
  std::filesystem::remove(cache_dir_ / kOwnerLockName);
  write_file(cache_dir_ / "files" / "Legacy__plan.pdf", std::string(13, 'l'));
  write_file(cache_dir_ / "files" / "stray", std::string(3, 's'));
  auto opened = CacheStore::open(cache_dir_);
  ASSERT_TRUE(opened.has_value());
  store_ = *opened;
  ASSERT_TRUE(store_->pins().pin("P").has_value());

  const auto group = [&](std::vector<std::pair<std::string, std::size_t>> files) {
    std::vector<StagedContent> staged;
    for (const auto& [path, size] : files)
      staged.push_back(*store_->records().stage_content(path, source(std::string(size, 'g')), "g"));
    for (const auto& recorded : store_->records().record_staged(std::move(staged))) ASSERT_TRUE(recorded.has_value());
  };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"opened", [] {}},
      {"stored", [&] { cache("P/a", std::string(100, 'a')); }},
      {"replaced by a larger file", [&] { cache("P/a", std::string(250, 'a')); }},
      {"replaced by a smaller file", [&] { cache("P/a", std::string(7, 'a')); }},
      {"a group, one replacing",
       [&] {
         group({{"P/a", 40}, {"P/b", 60}, {"Q/c", 80}});
       }},
      {"a flat name moved",
       [&] { ASSERT_TRUE(store_->folder().locate_content("Legacy/plan.pdf").value().has_value()); }},
      {"removed", [&] { ASSERT_TRUE(store_->folder().remove_content("Legacy/plan.pdf").has_value()); }},
      {"a subtree deleted", [&] { ASSERT_TRUE(store_->delete_subtree("Q").has_value()); }},
      {"unpinned", [&] { ASSERT_TRUE(store_->unpin("P").has_value()); }},
  };
  for (const auto& [what, step] : steps) {
    step();
    EXPECT_EQ(store_->folder().content_usage().value(), store_->folder().content_size().value()) << what;
  }
  EXPECT_EQ(store_->folder().content_usage().value(), 3u);  // the stray file is all that is left
}

}  // namespace
}  // namespace drive_core::cache
