// The session's progress record, its texts and the engine's flags.
#include <gtest/gtest.h>

#include "cache/node_table.hpp"
#include "engine_fixture.hpp"
#include "sync/status.hpp"

namespace drive_core::sync {
namespace {

// Each case stores an age, not a timestamp, so the last sync time is built as now minus the age. A
// negative age puts the last sync in the future, and it still reads as just now. Units are
// truncated down: 3599 gives 59 min, 86399 gives 23 hr, and the day count keeps its plural even at
// one.
TEST(LastSyncText, ByAge) {
  const std::int64_t now = 1'000'000;
  struct Case {
    std::optional<std::int64_t> age;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "Never synced yet"},
      {0, "Synced just now"},
      {59, "Synced just now"},
      {-500, "Synced just now"},
      {60, "Synced 1 min ago"},
      {3599, "Synced 59 min ago"},
      {3600, "Synced 1 hr ago"},
      {86399, "Synced 23 hr ago"},
      {86400, "Synced 1 days ago"},
      {86400 * 40 + 5, "Synced 40 days ago"},
  };
  for (const Case& c : cases) {
    std::optional<std::int64_t> last;
    if (c.age) last = now - *c.age;
    EXPECT_EQ(last_sync_text(last, now), c.text);
  }
}

// Sizes step by 1024 and show one decimal past plain bytes. A unit holds until the next full unit,
// so MiB - 1 reads 1024.0 KB, and 5 * 1024 GiB stays in GB as 5120.0.
TEST(CacheUsageText, ByUnit) {
  const std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  struct Case {
    std::uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {0, "No offline cache yet"},   {1023, "1023 B cached"},
      {1024, "1.0 KB cached"},       {1536, "1.5 KB cached"},
      {MiB - 1, "1024.0 KB cached"}, {MiB, "1.0 MB cached"},
      {GiB, "1.0 GB cached"},        {5 * 1024 * GiB, "5120.0 GB cached"},
  };
  for (const Case& c : cases) EXPECT_EQ(cache_usage_text(c.bytes), c.text) << c.bytes;
}

TEST(SyncStatusTest, OperationsWriteTheirFields) {
  std::int64_t now = 42;
  // The clock lambda reads now by reference, so a later change to now moves the time that
  // mark_synced records.
  SyncStatus status([&] { return now; });
  EXPECT_EQ(status.snapshot(), SyncStatusSnapshot{});

  status.set_progress("a \u2014 b", 3, 7);
  status.set_error("boom");
  // set_error keeps the progress counts set just before it, and the last sync stays unset.
  EXPECT_EQ(status.snapshot(), (SyncStatusSnapshot{"error", "boom", 3, 7, std::nullopt}));

  status.mark_synced();
  // mark_synced clears the message and counts and stamps the clock's 42.
  EXPECT_EQ(status.snapshot(), (SyncStatusSnapshot{"idle", "", 0, 0, 42}));

  now = 50;
  status.set_progress("x", 1, 2);
  status.set_syncing("Checking for changes");
  // now is 50 here, yet the last sync stays 42: set_syncing drops the counts but records no sync
  // time.
  EXPECT_EQ(status.snapshot(), (SyncStatusSnapshot{"syncing", "Checking for changes", 0, 0, 42}));
  status.set_idle();
  EXPECT_EQ(status.snapshot(), (SyncStatusSnapshot{"idle", "", 0, 0, 42}));
}

// A true first argument with a zero streak gives 30. Failed streaks double from 10 and stop at
// 120, so streak 5 would be 160 and is capped. The last check holds the cap at a streak near the
// top of uint32.
TEST(SyncPause, BacksOffAndResets) {
  EXPECT_EQ(sync_pause(true, 0).count(), 30);
  const std::int64_t expected[] = {10, 20, 40, 80, 120, 120, 120};
  for (std::uint32_t streak = 1; streak <= 7; ++streak) {
    EXPECT_EQ(sync_pause(false, streak).count(), expected[streak - 1]) << streak;
  }
  EXPECT_EQ(sync_pause(false, 4'000'000'000u).count(), 120);
}

using EngineFlags = testing::EngineTest;

// A fresh engine is online with an empty status. Not-found and plain errors leave the session flag
// alone; only auth_expired sets it, even wrapped in context.
TEST_F(EngineFlags, NewEngineAndNoteError) {
  EXPECT_TRUE(engine_->is_online());
  EXPECT_FALSE(engine_->is_session_expired());
  EXPECT_EQ(engine_->status_snapshot(), SyncStatusSnapshot{});

  engine_->note_error(Error::not_found());
  engine_->note_error(Error("plain"));
  EXPECT_FALSE(engine_->is_session_expired());

  // Stopped (before the session expires below), the sync loop ends before
  // its first pass; one that ran a pass would be ended at its pause.
  engine_->request_stop();
  engine_->request_stop();
  std::stop_source ended;
  // If the loop reaches a pause, on_pause_ ends its token so it cannot hang; an empty pauses_
  // shows it returned before any pause.
  on_pause_ = [&ended] { ended.request_stop(); };
  engine_->run_sync_loop(ended.get_token());
  EXPECT_TRUE(pauses_.empty());

  engine_->note_error(Error::auth_expired().context("list folder"));
  EXPECT_TRUE(engine_->is_session_expired());
  EXPECT_TRUE(cloud_.requests().empty());  // nothing of this sends a request
}

// The row stored straight under a.pdf is not a node as testing::node builds one, and the listing
// leaves it out without failing. Node rows alone still count as no offline cache.
TEST_F(EngineFlags, CachedListingDropsRowsThatAreNotNodes) {
  cache_node(testing::node("b.pdf"));
  ASSERT_TRUE(cache_->nodes().upsert_node("a.pdf", R"({"path":"a.pdf","type":"file"})").has_value());
  auto listed = engine_->list_cached_folder("");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "b.pdf");
  EXPECT_EQ(engine_->cache_usage_text().value_or("?"), "No offline cache yet");
}

}  // namespace
}  // namespace drive_core::sync
