// LT3Raptor's database: finding it under the "Packages" root, opening it
// read-only, counting and reading changed jobs from a real SQLite file laid
// out as LT3Raptor keeps it; never writing it or leaving files beside it.

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lt3raptor/database.hpp"
#include "lt3raptor_fixture.hpp"

namespace drive_core::lt3raptor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EntityRow;
using testing::json_text;
using testing::Lt3Install;

// Checks the LT3Raptor database reader against real SQLite files that the Lt3Install fixture
// builds and fills with entity rows of id, type number, parent id, name, attributes text and
// updated_at. One path runs from find_lt3raptor_database locating the file under the packages
// root, through count_jobs and read_changed_jobs opening it, to the job records and files built
// from each job's child rows and the lookup rows. The other tests check that errors name the file,
// that the cursor picks out jobs, and that reading changes no byte and leaves no extra file. The
// helper s wraps a literal as std::string so each text column of a row is built from a string.
std::string s(std::string text) { return text; }

// Jobs, pages, job information, documents and lookups of every type used.
void add_two_jobs(Lt3Install& lt3) {
  // Type 400 rows are jobs; their children are 401 pages, 404 job information and 405 documents,
  // and 301, 304 and 12 hold the style set, statuses and users. The lookup rows carry updated_at
  // 999, above every job-related row, so the expected cursor of 300 shows that they are left out
  // of it. job-a draws on each lookup, while job-b and its page hold broken JSON.
  lt3.add({
      {s("set-1"), 301, nullptr, nullptr,
       json_text({{"styles", {{{"name", "Polished"}, {"styleId", 3}, {"export", {{"dxfLayerName", "WALL_P"}}}}}}}),
       std::int64_t{999}},
      {s("statuses"), 304, nullptr, nullptr, json_text({{"statuses", {{{"id", 1}, {"name", "Open"}}}}}),
       std::int64_t{999}},
      {s("users"), 12, nullptr, nullptr, json_text({{"users", {{{"id", "u1"}, {"firstName", "Ann"}}}}}),
       std::int64_t{999}},
      {s("job-a"), 400, nullptr, s("  5 Elm  "),
       json_text({{"reference", "A-1"},
                  {"jobStatusId", 1},
                  {"edgeStyleSetId", "set-1"},
                  {"documentSequence", {"pa1", "pa2"}}}),
       std::int64_t{100}},
      {s("info-a"), 404, s("job-a"), nullptr,
       json_text({{"jobInfo", {{"properties", {{"jobByUsers", {{"value", {{"templatedBy", {{"value", "u1"}}}}}}}}}}}}),
       std::int64_t{100}},
      {s("info-a2"), 404, s("job-a"), nullptr, json_text({{"customer", "second row is not read"}}), std::int64_t{100}},
      {s("pa1"), 401, s("job-a"), nullptr,
       json_text({{"elements",
                   {{{"type", "Line"},
                     {"edgeStyle", 3},
                     {"start", {{"x", 0}, {"y", 0}}},
                     {"end", {{"x", 2.54}, {"y", 0}}}}}}}),
       std::int64_t{100}},
      {s("pa2"), 401, s("job-a"), nullptr, nullptr, std::int64_t{100}},
      {s("da1"), 405, s("job-a"), nullptr, json_text({{"fileExtension", "png"}}), std::int64_t{100}},
      {std::int64_t{5}, 405, s("job-a"), nullptr, s("{}"), std::int64_t{100}},  // unreadable id: skipped
      {s("job-b"), 400, nullptr, nullptr, s("{broken"), std::int64_t{200}},
      {s("pb1"), 401, s("job-b"), nullptr, s("{broken"), std::int64_t{300}},
  });
  // Store subfolder "x" gets da1.png, so document da1 with fileExtension "png" is found there, and
  // its bytes "png!" are read back at 154.
  lt3.photo("x", "da1.png", "png!");
}

TEST(Lt3Database, FoundInTheFirstPackageFolderThatHoldsTheFile) {
  Lt3Install lt3;
  // The fixture's install already holds a database in the right package folder.
  EXPECT_EQ(find_lt3raptor_database(lt3.paths()), lt3.database());

  const fs::path packages = lt3.paths().packages_root / "Packages";
  struct Case {
    std::string folder;
    bool as_folder;
  } decoys[] = {
      {"C9769AF5-82F6-477D-BBA2-6C296DE89F6C_upper", false},  // other letter case
      {"c9769af5-82f6-477d-bba2-6c296de89f6c", false},        // no underscore
      {"c9769af5-82f6-477d-bba2-6c296de89f6c_folder", true},  // the name is a folder
      {"other_app", false},
  };
  // With the real file gone, only decoys remain: a folder name in other letter case, one without
  // the underscore suffix, a directory where the file should be, another app's folder, and a
  // matching folder with no database. None of them may be taken.
  fs::remove(lt3.database());
  for (const Case& c : decoys) {
    fs::path db = packages / c.folder / "LocalState" / "Database" / "raptor.v5.db";
    // For an as_folder case the whole path, raptor.v5.db included, is made a directory.
    fs::create_directories(c.as_folder ? db : db.parent_path());
    if (!c.as_folder) testing::write_file(db, "x");
  }
  fs::create_directories(packages / "c9769af5-82f6-477d-bba2-6c296de89f6c_empty");
  EXPECT_EQ(find_lt3raptor_database(lt3.paths()), std::nullopt);

  // An empty file at the right place is enough to be found again.
  testing::write_file(lt3.database(), "");
  EXPECT_EQ(find_lt3raptor_database(lt3.paths()), lt3.database());

  // A packages root that does not exist gives no database rather than an error.
  Paths nowhere = lt3.paths();
  nowhere.packages_root = lt3.root() / "missing";
  EXPECT_EQ(find_lt3raptor_database(nowhere), std::nullopt);
}

TEST(Lt3Database, CountsJobs) {
  Lt3Install lt3;
  // The fixture's fresh database has an entity table but no rows.
  EXPECT_EQ(count_jobs(lt3.database()), 0);
  add_two_jobs(lt3);
  // Only the two type-400 rows are counted, not the pages, documents, job information or lookups.
  EXPECT_EQ(count_jobs(lt3.database()), 2);

  // A missing file fails with a chain that starts "open <path>: ", and 126 shows that the open
  // does not create the file.
  auto missing = count_jobs(lt3.root() / "nope.db");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().chain(), ::testing::StartsWith("open " + (lt3.root() / "nope.db").string() + ": "));
  EXPECT_FALSE(fs::exists(lt3.root() / "nope.db"));  // never created

  // With the table dropped, the query fails and SQLite's own message is carried in the error
  // chain.
  lt3.sql("DROP TABLE entity");
  auto no_table = count_jobs(lt3.database());
  ASSERT_FALSE(no_table);
  EXPECT_THAT(no_table.error().chain(), ::testing::HasSubstr("no such table: entity"));
}

TEST(Lt3Database, ReadsChangedJobsWithTheirChildrenAndLookups) {
  Lt3Install lt3;
  add_two_jobs(lt3);
  auto changed = read_changed_jobs(lt3.database(), 0);
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(changed->new_cursor, 300);  // lookup rows do not count
  ASSERT_EQ(changed->jobs.size(), 2u);

  // Jobs come back in order of their own updated_at, so job-a (100) comes before job-b (200).
  const JobWithFiles& a = changed->jobs[0];
  EXPECT_EQ(a.record["id"], "job-a");
  // The row's name "  5 Elm  " is trimmed to give the address.
  EXPECT_EQ(a.record["address"], "5 Elm");
  // The status comes from status id 1 in the statuses row, and templated_by comes from the user id
  // u1 in info-a, looked up in the users row; info-a2 is not read.
  EXPECT_EQ(a.record["status"], "Open");
  EXPECT_EQ(a.record["templated_by"], "Ann");
  EXPECT_EQ(a.record["pages"], 1);  // pa2 has null attributes
  // The document with an integer id is skipped, so only da1 counts, and it is found in the Store,
  // so none is missing.
  EXPECT_EQ(a.record["photos"], 1);
  EXPECT_EQ(a.record["photos_missing"], 0);
  ASSERT_EQ(a.files.size(), 2u);
  // Files list the page drawing first, then the photo, each named after the reference "A-1"; the
  // page's layer comes from set-1's WALL_P, written as BACK_EDGE_P.
  EXPECT_EQ(a.files[0].file_name, "A-1 - Page 1.dxf");
  EXPECT_THAT(a.files[0].content, ::testing::HasSubstr("\n8\nBACK_EDGE_P\n"));
  EXPECT_EQ(a.files[1].file_name, "A-1 - Photo 1.png");
  EXPECT_EQ(read_job_file_content(a.files[1]), "png!");

  // Broken attributes give an empty reference, and a null name gives a null address.
  const JobWithFiles& b = changed->jobs[1];  // invalid JSON reads as null
  EXPECT_EQ(b.record["id"], "job-b");
  EXPECT_EQ(b.record["address"], nullptr);
  EXPECT_EQ(b.record["reference"], "");
  EXPECT_TRUE(b.files.empty());
}

// A job is chosen when its own updated_at or any child row's updated_at is strictly greater than
// the cursor. At 50, "old" (10) is dropped but "via-info" stays through its child at 51. At 60,
// "new" (60) is dropped and only "via-page" stays through its page at 70.
TEST(Lt3Database, TheCursorSelectsJobsByTheirOwnOrTheirChildrensChanges) {
  Lt3Install lt3;
  lt3.add({
      {s("old"), 400, nullptr, s("old"), nullptr, std::int64_t{10}},
      {s("new"), 400, nullptr, s("new"), nullptr, std::int64_t{60}},
      {s("via-page"), 400, nullptr, nullptr, nullptr, std::int64_t{20}},
      {s("p"), 401, s("via-page"), nullptr, nullptr, std::int64_t{70}},
      {s("via-info"), 400, nullptr, nullptr, nullptr, std::int64_t{30}},
      {s("i"), 404, s("via-info"), nullptr, nullptr, std::int64_t{51}},
      {s("via-doc"), 400, nullptr, nullptr, nullptr, std::int64_t{40}},
      {s("d"), 405, s("via-doc"), nullptr, nullptr, std::int64_t{55}},
      {s("lookup-later"), 304, nullptr, nullptr, nullptr, std::int64_t{900}},
  });
  struct Case {
    std::int64_t cursor;
    std::vector<std::string> ids;
  } cases[] = {
      {0, {"old", "via-page", "via-info", "via-doc", "new"}},
      {50, {"via-page", "via-info", "via-doc", "new"}},
      {60, {"via-page"}},
      {70, {}},
  };
  for (const Case& c : cases) {
    auto changed = read_changed_jobs(lt3.database(), c.cursor);
    ASSERT_TRUE(changed) << changed.error().chain();
    // The new cursor is the highest job or child updated_at (70) in every case; the lookup row at
    // 900 is ignored.
    EXPECT_EQ(changed->new_cursor, 70);
    std::vector<std::string> ids;
    for (const auto& job : changed->jobs) ids.push_back(job.record["id"]);
    EXPECT_EQ(ids, c.ids) << c.cursor;
  }
  // A database without rows keeps the cursor at 0.
  Lt3Install empty;
  auto none = read_changed_jobs(empty.database(), 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->new_cursor, 0);
  EXPECT_TRUE(none->jobs.empty());
}

// Unlike the document row with an integer id, which is skipped, a job row whose columns have the
// wrong SQLite types or hold text that is not UTF-8 fails the whole read.
TEST(Lt3Database, AJobRowOfTheWrongTypesFailsTheRead) {
  struct Case {
    const char* what;
    EntityRow row;
  } cases[] = {
      {"updated_at as text", {s("j"), 400, nullptr, nullptr, nullptr, s("soon")}},
      {"updated_at as real", {s("j"), 400, nullptr, nullptr, nullptr, 5.5}},
      {"id as integer", {std::int64_t{7}, 400, nullptr, nullptr, nullptr, std::int64_t{5}}},
      {"name as integer", {s("j"), 400, nullptr, std::int64_t{7}, nullptr, std::int64_t{5}}},
      {"attributes as real", {s("j"), 400, nullptr, nullptr, 1.5, std::int64_t{5}}},
      {"id not UTF-8", {s("j\xff"), 400, nullptr, nullptr, nullptr, std::int64_t{5}}},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh install, so only one bad row is present at a time.
    Lt3Install lt3;
    lt3.add({c.row});
    EXPECT_FALSE(read_changed_jobs(lt3.database(), 0)) << c.what;
  }
}

TEST(Lt3Database, ReadingNeverWritesNorLeavesFilesBeside) {
  // Both SQLite journal modes are checked, since each leaves different files beside the database.
  for (std::string mode : {"delete", "wal"}) {
    Lt3Install lt3(mode);
    add_two_jobs(lt3);
    // The folder listing and the file's bytes are taken before any read, so each read can be
    // compared with them.
    const std::vector<std::string> before = lt3.database_folder();
    const std::string bytes = testing::read_file(lt3.database());

    ASSERT_TRUE(read_changed_jobs(lt3.database(), 0));
    ASSERT_TRUE(count_jobs(lt3.database()));

    EXPECT_EQ(testing::read_file(lt3.database()), bytes) << mode;
    if (mode == "delete") {
      // In delete mode no journal or other file may appear at all.
      EXPECT_EQ(lt3.database_folder(), before);
    } else {
      // A reader of a WAL database needs the shared index beside it; SQLite
      // makes it (and an empty log) when LT3Raptor is not running, and the
      // log stays empty: nothing of ours is ever written.
      EXPECT_THAT(lt3.database_folder(), ::testing::Not(::testing::Contains("raptor.v5.db-journal")));
      EXPECT_EQ(fs::file_size(lt3.database().string() + "-wal"), 0u);
    }
  }
}

// A FIFO in the database's place, or as its journal or WAL, would block
// SQLite's open until something writes to it, and with it every run and the
// connection test: each call fails at once instead, naming the file.
TEST(Lt3Database, AFifoAtTheDatabaseOrBesideItFailsAtOnce) {
  struct Case {
    std::string fifo;  // the name made a FIFO in the database folder
    std::string reason;
  };
  // In each case the open fails before SQLite waits on the FIFO, with the reason after "open
  // <path>: ".
  const Case cases[] = {
      {"raptor.v5.db-journal", "raptor.v5.db-journal beside the database is not a regular file"},
      {"raptor.v5.db-wal", "raptor.v5.db-wal beside the database is not a regular file"},
      {"raptor.v5.db", "the database is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fifo);
    Lt3Install lt3;
    add_two_jobs(lt3);
    const fs::path fifo = lt3.database().parent_path() / c.fifo;
    // Any file the fixture made under that name is removed first, since mkfifo fails on a path
    // that exists.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string expected = "open " + lt3.database().string() + ": " + c.reason;
    auto read = read_changed_jobs(lt3.database(), 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), expected);
    // count_jobs must fail with the same text as read_changed_jobs.
    auto counted = count_jobs(lt3.database());
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().chain(), expected);
  }
}

TEST(Lt3Database, ReadsWhileLt3RaptorHoldsTheDatabaseOpen) {
  Lt3Install lt3("wal");
  add_two_jobs(lt3);
  // A second connection stands for LT3Raptor and keeps a write transaction open on the WAL
  // database.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(lt3.database().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN; UPDATE entity SET updated_at = 5000 WHERE id = 'job-b';", nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto changed = read_changed_jobs(lt3.database(), 0);  // sees the last commit
  ASSERT_TRUE(changed) << changed.error().chain();
  EXPECT_EQ(changed->new_cursor, 300);
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // Once the change is committed, job-b's updated_at of 5000 becomes the cursor.
  EXPECT_EQ(read_changed_jobs(lt3.database(), 0)->new_cursor, 5000);
}

}  // namespace
}  // namespace drive_core::lt3raptor
