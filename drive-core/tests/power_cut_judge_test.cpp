// The power-cut model (fixtures/power_cut.hpp) on the smallest histories
// that break each of its rules: what a cut keeps of a file's bytes, of its
// names, of what a syncfs wrote, of a removal, and of a database with its
// rollback journal. The recordings of real runs that it judges are
// power_cut_test's.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "power_cut.hpp"

namespace drive_core::testing {
namespace {

using power_cut::Event;
using power_cut::Row;
using power_cut::Versions;
using ::testing::IsEmpty;
using K = Event::Kind;

// What the model keeps through a cut, shown on the smallest histories that
// break each rule.

Event step(K kind, std::string path = {}, std::uint64_t node = 0, std::string bytes = {}) {
  return Event{.kind = kind, .path = std::move(path), .node = node, .bytes = std::move(bytes)};
}
Event renamed(std::string from, std::string to) {
  return Event{.kind = K::Rename, .path = std::move(from), .to = std::move(to)};
}
Event sync_file(std::uint64_t node, std::uint64_t sync) {
  return Event{.kind = K::SyncFile, .node = node, .sync = sync};
}
Event sync_folder(std::string path, std::uint64_t sync) {
  return Event{.kind = K::SyncFolder, .path = std::move(path), .sync = sync};
}
Event sync_all(std::uint64_t sync) { return Event{.kind = K::SyncAll, .sync = sync}; }
Event done(std::uint64_t sync) { return Event{.kind = K::SyncDone, .sync = sync}; }

// A history on a disk where ab/f holds "old" (row e0) when it begins, and
// the fault it leaves.
struct Judged {
  const char* name;
  std::vector<Event> steps;
  std::vector<Row> rows;
  const char* fault;                // a part of the first fault; none: no fault
  std::set<std::string> removed{};  // files whose rows a commit removed
};

void expect_judged(const std::vector<Judged>& cases) {
  const Versions versions = {{"ab/f", {{"e0", "old"}, {"e1", "new"}}},
                             {"ab/g", {{"e1", "g"}}},
                             {"cd/h", {{"e1", "h"}}},
                             {"ab/k", {{"e0", "old"}}}};
  const std::vector<Event> start = {step(K::PresentFolder, "ab"), step(K::Present, "ab/f", 1, "old")};
  for (const Judged& c : cases) {
    SCOPED_TRACE(c.name);
    power_cut::Disk disk;
    for (const Event& e : start) ASSERT_EQ(disk.apply(e), std::nullopt);
    for (const Event& e : c.steps) ASSERT_EQ(disk.apply(e), std::nullopt) << power_cut::describe(e);
    const std::vector<std::string> faults =
        power_cut::faults_now(disk, power_cut::Committed{.rows = c.rows, .removed = c.removed}, versions);
    if (c.fault == nullptr) {
      EXPECT_THAT(faults, IsEmpty());
    } else {
      ASSERT_FALSE(faults.empty());
      EXPECT_THAT(faults.front(), ::testing::HasSubstr(c.fault));
    }
  }
}

TEST(PowerCutJudge, KeepsOnlyWhatAReturnedSyncCovered) {
  expect_judged({
      {"file synced, renamed, folder synced",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), sync_file(2, 1), done(1), renamed("ab/t", "ab/f"),
        sync_folder("ab", 2), done(2)},
       {{"ab/f", "e1"}},
       nullptr},
      {"renamed after a write-out only",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), step(K::WriteOut, "", 2), renamed("ab/t", "ab/f"),
        sync_folder("ab", 1), done(1)},
       {{"ab/f", "e0"}},
       "may name a torn file"},
      {"a row written before the rename was synced",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), sync_file(2, 1), done(1), renamed("ab/t", "ab/f")},
       {{"ab/f", "e1"}},
       "may name the older bytes of e0"},
      {"the old row meanwhile",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), sync_file(2, 1), done(1), renamed("ab/t", "ab/f")},
       {{"ab/f", "e0"}},
       nullptr},
      {"a new name not synced",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "g"), sync_file(2, 1), done(1), renamed("ab/t", "ab/g")},
       {{"ab/g", "e1"}},
       "may name a missing file"},
      {"a new folder not synced in the one above",
       {step(K::MakeFolder, "cd"), step(K::Create, "cd/t", 2), step(K::Write, "", 2, "h"), sync_file(2, 1), done(1),
        renamed("cd/t", "cd/h"), sync_folder("cd", 2), done(2)},
       {{"cd/h", "e1"}},
       "may name a missing file"},
      {"a sync that has not returned",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), sync_file(2, 1), renamed("ab/t", "ab/f"),
        sync_folder("ab", 2), done(2)},
       {},
       "ab/f may be torn"},
      {"written again after its sync",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "ne"), sync_file(2, 1), done(1), step(K::Write, "", 2, "new"),
        renamed("ab/t", "ab/f"), sync_folder("ab", 2), done(2)},
       {},
       "ab/f may be torn"},
  });
}

// A second name of a durable file: the new name is kept once its folder's
// sync returns, and names the same bytes; the first name stays.
TEST(PowerCutJudge, KeepsASecondNameOnceItsFolderIsSynced) {
  expect_judged({
      {"linked beside, renamed into place, folder synced",
       {Event{.kind = K::Link, .path = "ab/f", .to = "ab/t"}, renamed("ab/t", "ab/k"), sync_folder("ab", 1), done(1)},
       {{"ab/f", "e0"}, {"ab/k", "e0"}},
       nullptr},
      {"renamed into place, not synced",
       {Event{.kind = K::Link, .path = "ab/f", .to = "ab/t"}, renamed("ab/t", "ab/k")},
       {{"ab/f", "e0"}, {"ab/k", "e0"}},
       "may name a missing file"},
  });
}

// A syncfs waits for its writes but not for the disk to keep them (ext2's
// flushes the disk's cache at no point, ext4's without a journal before the
// inode tables and folders): a later fsync of anything there does.
TEST(PowerCutJudge, KeepsWhatASyncfsWroteOnceAnFsyncBegunAfterItReturns) {
  expect_judged({
      {"renamed, then two syncfs and no fsync",
       {step(K::MakeFolder, "cd"), step(K::Create, "cd/t", 2), step(K::Write, "", 2, "h"), renamed("cd/t", "cd/h"),
        sync_all(1), done(1), sync_all(2), done(2)},
       {{"cd/h", "e1"}},
       "may name a missing file"},
      {"each syncfs followed by an fsync of the top folder",
       {step(K::MakeFolder, "cd"), step(K::Create, "cd/t", 2), step(K::Write, "", 2, "h"), step(K::WriteOut, "", 2),
        sync_all(1), done(1), sync_folder("", 2), done(2), renamed("cd/t", "cd/h"), sync_all(3), done(3),
        sync_folder("", 4), done(4)},
       {{"cd/h", "e1"}},
       nullptr},
      {"each syncfs followed by an fsync of another file",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), step(K::Create, "ab/u", 3), sync_all(1), done(1),
        sync_file(3, 2), done(2), renamed("ab/t", "ab/f"), sync_all(3), done(3), sync_file(3, 4), done(4)},
       {{"ab/f", "e1"}},
       nullptr},
      {"an fsync begun before the syncfs returned",
       {step(K::Create, "ab/t", 2), step(K::Write, "", 2, "new"), sync_all(1), sync_folder("ab", 2), done(1), done(2),
        renamed("ab/t", "ab/f")},
       {},
       "ab/f may be torn"},
  });
}

// A removed row's file, unlinked: gone once the removal is kept, of the
// file's name or of the folder that held it.
TEST(PowerCutJudge, KeepsARemovedRowsFileUntilItsRemovalIsKept) {
  expect_judged({
      {"unlinked, not synced",
       {step(K::Unlink, "ab/f")},
       {},
       "the row of ab/f was removed, but the file may still be there",
       {"ab/f"}},
      {"unlinked, its folder removed, the one above synced",
       {step(K::Unlink, "ab/f"), step(K::RemoveFolder, "ab"), sync_folder("", 1), done(1)},
       {},
       nullptr,
       {"ab/f"}},
      {"unlinked, its folder removed, then a syncfs only",
       {step(K::Unlink, "ab/f"), step(K::RemoveFolder, "ab"), sync_all(1), done(1)},
       {},
       "the row of ab/f was removed, but the file may still be there",
       {"ab/f"}},
  });
}

// The database and its rollback journal, as SQLite reads them after a cut.
// Here a database holds one version's name ("v0", "v1"), which is its one
// row, and a journal "undo:{version}" rolls it back to that version;
// anything else is a database SQLite cannot read.
power_cut::Database toy_database() {
  return {.file = "drive.db", .journal = "drive.db-journal", .read = [](const std::string& db, const std::string* j) {
            const std::string version = j != nullptr && j->starts_with("undo:") ? j->substr(5) : db;
            if (version != "v0" && version != "v1") return std::optional<std::vector<Row>>();
            return std::optional(std::vector<Row>{{version, ""}});
          }};
}

// Every fault of the database after any step of `steps` (each once), and
// every row it may hold after the last.
struct DatabaseJudged {
  std::set<std::string> faults;
  std::set<Row> last_rows;
};

DatabaseJudged judge_database(const std::vector<Event>& steps) {
  DatabaseJudged judged;
  power_cut::Disk disk;
  power_cut::DatabaseCut cut(toy_database());
  EXPECT_EQ(disk.apply(step(K::Present, "drive.db", 1, "v0")), std::nullopt);
  for (const Event& e : steps) {
    EXPECT_EQ(disk.apply(e), std::nullopt) << power_cut::describe(e);
    power_cut::Recovered recovered = cut.now(disk);
    judged.faults.insert(recovered.faults.begin(), recovered.faults.end());
    judged.last_rows = std::move(recovered.rows);
  }
  return judged;
}

// A write transaction as SQLite makes it with its flushes: the journal
// written, flushed with its name, the database written and flushed, the
// journal removed. Any of those flushes missing leaves a cut that finds
// the database torn; with them all, the rows are the old or the new.
TEST(PowerCutJudge, ReadsTheDatabaseAsItsOwnFlushesAndItsJournalLeaveIt) {
  const Event journal = step(K::Create, "drive.db-journal", 2);
  const Event journal_written = step(K::Write, "", 2, "undo:v0");
  const Event db_written = step(K::Write, "", 1, "v1");
  const Event commit = step(K::Unlink, "drive.db-journal");
  const std::string torn = "drive.db may be torn: written since its last flush, without a flushed journal to undo it";
  struct Case {
    const char* name;
    std::vector<Event> steps;
    std::set<std::string> faults;
    std::set<Row> last_rows;
  };
  const std::vector<Case> cases = {
      {"every flush",
       {journal, journal_written, sync_file(2, 1), done(1), sync_folder("", 2), done(2), db_written, sync_file(1, 3),
        done(3), commit},
       {},
       {{"v0", ""}, {"v1", ""}}},
      {"no flush at all", {journal, journal_written, db_written, commit}, {torn}, {}},
      {"the journal's bytes not flushed",
       {journal, journal_written, sync_folder("", 1), done(1), db_written, sync_file(1, 2), done(2), commit},
       {torn},
       {{"v0", ""}, {"v1", ""}}},
      {"the journal's name not flushed",
       {journal, journal_written, sync_file(2, 1), done(1), db_written, sync_file(1, 2), done(2), commit},
       {torn},
       {{"v1", ""}}},
      {"the database not flushed before its journal went, kept since",
       {journal, journal_written, sync_file(2, 1), done(1), sync_folder("", 2), done(2), db_written, commit,
        sync_folder("", 3), done(3)},
       {torn},
       {}},
      {"a database SQLite cannot read once its journal is gone",
       {journal, journal_written, sync_file(2, 1), done(1), sync_folder("", 2), done(2), step(K::Write, "", 1, "zz"),
        sync_file(1, 3), done(3), commit},
       {"SQLite may not read drive.db after a cut here"},
       {{"v0", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DatabaseJudged judged = judge_database(c.steps);
    EXPECT_EQ(judged.faults, c.faults);
    EXPECT_EQ(judged.last_rows, c.last_rows);
  }
}

}  // namespace
}  // namespace drive_core::testing
