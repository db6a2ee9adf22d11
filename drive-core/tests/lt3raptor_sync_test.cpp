// The job connector's runs against the fake cloud service over HTTPS and a
// real LT3Raptor database: batches, matched lists, file uploads and their
// hashes, the cursor across runs, failing requests, the checked URL of a
// round, the state file, the reply rule and the status texts. The rules of
// a run alone are lt3raptor_run_plan_test.cpp; the loop itself is the
// shell's (app/tests/connector_loops_test.cpp).

#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comma_locale.hpp"
#include "connectors/line_api.hpp"
#include "connectors/status_texts.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "log.hpp"
#include "lt3raptor/connector.hpp"
#include "lt3raptor/round.hpp"
#include "lt3raptor/run_plan.hpp"
#include "lt3raptor_fixture.hpp"

namespace drive_core::lt3raptor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeCloud;
using testing::json_text;
using testing::Lt3Install;
using testing::RecordedRequest;
using testing::Reply;

// Every connector in these tests reads its clock from fixed_now, so the first cursor and every
// cursor a run stores can be checked as exact values.
constexpr std::int64_t kNow = 1'700'000'000;  // Unix seconds of every run here
// add_job stamps rows at kStart plus an age. An age of 1 lies one tick past the first cursor, and
// a negative age lies before it, so a first run does not read that row.
const std::int64_t kStart = initial_cursor(kNow);
const std::string kToken = "tok-LT3-secret";
// Handlers are registered by these relative paths. requests() adds the "/api/v1" prefix when it
// matches recorded paths against them.
const std::string kSync = "/companies/c1/lt3raptor/sync";
const std::string kFile = "/companies/c1/lt3raptor/file";

// Turns text into a std::string for EntityRow fields that are given either a string or nullptr.
std::string s(std::string text) { return text; }
// Passed to each connector as its clock, so every run sees kNow.
std::int64_t fixed_now() { return kNow; }

// One Line element from the origin along x. add_job uses a length of 2.54 × (p + 1), so page 0 is
// 2.54 long, page 1 is 5.08, and every page's drawing differs.
json line_page(double length) {
  return {{"elements", {{{"type", "Line"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", length}, {"y", 0}}}}}}};
}

// A service that links the jobs it is told to and takes every file.
Reply link(const RecordedRequest& request, const std::vector<std::string>& ids) {
  // Each id becomes an {"id": id} object, the only matched entry shape whose string id counts.
  json matched = json::array();
  for (const auto& id : ids) matched.push_back({{"id", id}});
  (void)request;
  // The request is ignored. The reply is a 200 envelope whose data is {"matched": [...]}.
  return {200, FakeCloud::envelope({{"matched", matched}})};
}

// Links every job of the batch.
Reply link_all(const RecordedRequest& request) {
  // Echoes every job id of the posted batch, so each job in it counts as linked and its files go
  // up.
  std::vector<std::string> ids;
  const json body = json::parse(request.body);
  for (const json& job : body["jobs"]) ids.push_back(job["id"]);
  return link(request, ids);
}

// Each test gets a fresh LT3Raptor install and its own HTTPS fake service, so neither state files
// nor handlers carry over between tests.
class Lt3Sync : public ::testing::Test {
 protected:
  // By default every upload gets 200 with null data. A test that needs failing uploads replaces
  // this with on_sequence.
  Lt3Sync() : cloud_(FakeCloud::Scheme::Https) { cloud_.on("POST", kFile, Reply{200, FakeCloud::envelope(nullptr)}); }

  // The CA file lets the connector accept the fake service's HTTPS certificate, and the paths
  // point it at this install's home and database.
  ConnectorWorld environment() { return {.paths = lt3_.paths(), .ca_file = cloud_.ca_file()}; }

  // A new connector is built per call. Runs share nothing but the state file, so successive
  // connector() calls continue where the last one stopped.
  LT3RaptorConnector connector(std::string base = "") {
    return LT3RaptorConnector(base.empty() ? cloud_.base_url() : base, kToken, "c1", lt3_.database(), environment(),
                              fixed_now);
  }

  // The shell's check of the API base URL, as the round is given it.
  Result<std::string> checked(std::string_view url) const {
    // Accepts only URLs that begin with the fake's origin. Anything else becomes a failed Result
    // that the round receives in place of a URL.
    if (!url.starts_with(cloud_.origin())) return fail("not the service: {}", url);
    return std::string(url);
  }

  // A job changed `age` ticks after the first cursor, with pages and photos.
  void add_job(const std::string& id, std::int64_t age, int pages, int photos, json extra = json::object()) {
    // documentSequence lists the page ids in order. The job row stores it in its attributes, next
    // to the reference that upload file names use.
    json sequence = json::array();
    std::vector<testing::EntityRow> rows;
    for (int p = 0; p < pages; ++p) {
      const std::string page = id + "-p" + std::to_string(p);
      sequence.push_back(page);
      // Page rows have type 401, and the job id as parent.
      rows.push_back({page, 401, id, nullptr, json_text(line_page(2.54 * (p + 1))), kStart + age});
    }
    for (int f = 0; f < photos; ++f) {
      const std::string doc = id + "-d" + std::to_string(f);
      // Photo rows have type 405. Each gets a file in the "pics" store whose content is "photo of
      // <doc>", which upload tests compare byte for byte.
      rows.push_back({doc, 405, id, nullptr, json_text({{"index", f}}), kStart + age});
      lt3_.photo("pics", doc + ".jpg", "photo of " + doc);
    }
    json attributes = {{"reference", "Ref " + id}, {"documentSequence", sequence}};
    // The extra attributes are merged last, so a key in extra replaces reference or
    // documentSequence.
    for (auto& [k, v] : extra.items()) attributes[k] = v;
    // The job row has type 400, no parent and the title "Job <id>". It shares the same stamp as
    // its pages and photos.
    rows.push_back({id, 400, nullptr, s("Job " + id), json_text(attributes), kStart + age});
    lt3_.add(rows);
  }

  std::vector<RecordedRequest> requests(const std::string& path) {
    std::vector<RecordedRequest> found;
    for (auto& r : cloud_.requests()) {
      // Matches the full recorded path, so sync and file requests are told apart exactly.
      if (r.path == "/api/v1" + path) found.push_back(r);
    }
    return found;
  }

  // Reads the state file at the path the connector itself computes, so the test follows any change
  // to that path.
  Sent state() { return parse_sent(testing::read_file(*connector().state_path())); }

  Lt3Install lt3_;
  FakeCloud cloud_;
};

TEST_F(Lt3Sync, FirstRunStartsNinetyDaysBackAndSavesTheCursorEvenWhenNothingLinks) {
  // The old job is stamped one tick before the first cursor, so only the new job is read.
  add_job("old", -1, 1, 0);
  add_job("new", 5, 1, 0);
  cloud_.on("POST", kSync, [](const RecordedRequest& r) { return link(r, {}); });
  auto counts = connector().sync();
  ASSERT_TRUE(counts) << counts.error().chain();
  EXPECT_EQ(counts->jobs_read, 1u);
  EXPECT_EQ(counts->linked, 0u);
  EXPECT_EQ(kStart, 638'278'208'000'000'000);
  // The cursor moves to the newest change read, kStart + 5, even though no job was linked.
  EXPECT_EQ(state().cursor, kStart + 5);
  // Files go up only for linked jobs, and here none were linked.
  EXPECT_TRUE(requests(kFile).empty());
  EXPECT_EQ(lt3raptor_status_text("09:05", *counts),
            "Synced at 09:05: 1 jobs read, 0 linked to a job here, 0 files sent");
}

TEST_F(Lt3Sync, RequestsCarryTheTokenJsonAndMultipartBodies) {
  add_job("j1", 1, 1, 1);
  cloud_.on("POST", kSync, link_all);
  // The trailing "//" on the base URL is trimmed, so the requests still reach kSync and kFile.
  ASSERT_TRUE(connector(cloud_.base_url() + "//").sync());

  auto syncs = requests(kSync);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(syncs[0].header("Accept"), "application/json");
  EXPECT_EQ(syncs[0].header("User-Agent"), "Corvane-Drive/1.0");
  EXPECT_EQ(syncs[0].header("Content-Type"), "application/json");
  json body = json::parse(syncs[0].body);
  ASSERT_EQ(body["jobs"].size(), 1u);
  EXPECT_EQ(body["jobs"][0]["id"], "j1");
  // A job record always has exactly 22 fields, so a field added or dropped shows up here.
  EXPECT_EQ(body["jobs"][0].size(), 22u);

  auto files = requests(kFile);
  // One page and one photo give two uploads, with the page sent before the photo.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(f.header("Accept"), "application/json");
    ASSERT_EQ(f.parts.size(), 3u);
    EXPECT_EQ(f.parts[0].name, "job_id");
    EXPECT_EQ(f.parts[0].content, "j1");
    EXPECT_EQ(f.parts[1].name, "key");
    EXPECT_EQ(f.parts[2].name, "file");
    // The file part has no content type of its own.
    EXPECT_EQ(f.parts[2].content_type, "");
  }
  EXPECT_EQ(files[0].parts[1].content, "page:j1-p0");
  // The file name is built from the job's reference attribute and a page number counted from 1.
  EXPECT_EQ(files[0].parts[2].filename, "Ref j1 - Page 1.dxf");
  // The drawing goes up as DXF text, which begins with group code 0 and SECTION.
  EXPECT_THAT(files[0].parts[2].content, ::testing::StartsWith("0\nSECTION\n"));
  EXPECT_EQ(files[1].parts[1].content, "photo:j1-d0");
  EXPECT_EQ(files[1].parts[2].filename, "Ref j1 - Photo 1.jpg");
  EXPECT_EQ(files[1].parts[2].content, "photo of j1-d0");

  const Sent sent = state();
  // The state keeps the SHA-256 hex of each uploaded content under its key. needs_upload compares
  // against these hashes on later runs.
  EXPECT_EQ(sent.files.at("page:j1-p0"), sha256_hex(files[0].parts[2].content));
  EXPECT_EQ(sent.files.at("photo:j1-d0"), sha256_hex("photo of j1-d0"));
}

// The toolkit sets the process locale from the user's environment; a
// German one must not turn the drawings' "100.00000" into "100,00000",
// which DXF readers refuse.
TEST_F(Lt3Sync, DrawingsAndRecordsIgnoreACommaDecimalLocale) {
  // The job's width of 250.5 checks that the JSON record keeps a dot under the comma locale too.
  add_job("j1", 1, 1, 0, {{"width", 250.5}});
  // Replaces the page's drawing with a sloped line and a rotated text, so the drawing carries
  // negative, large and fractional numbers.
  lt3_.sql(fmt::format(
      "UPDATE entity SET attributes = '{}' WHERE id = 'j1-p0'",
      json_text(
          {{"elements",
            {{{"type", "Line"}, {"start", {{"x", 0}, {"y", -2.54}}}, {"end", {{"x", 254}, {"y", 127}}}},
             {{"type", "Text"}, {"text", "T"}, {"start", {{"x", 1}, {"y", 1}}}, {"height", 1}, {"angle", 0.5}}}}})));
  cloud_.on("POST", kSync, link_all);
  testing::CommaLocale german;
  // If the comma locale is not available on this machine the test stops here, since it would prove
  // nothing.
  ASSERT_TRUE(german.active());
  auto counts = connector().sync();
  ASSERT_TRUE(counts) << counts.error().chain();

  auto files = requests(kFile);
  ASSERT_EQ(files.size(), 1u);
  const std::string& dxf = files[0].parts[2].content;
  // Coordinates are divided by 2.54 and written with five decimals: y -2.54 becomes -1.00000, x
  // 254 becomes 100.00000 and y 127 becomes 50.00000. The z value is written as a bare 0.
  EXPECT_THAT(dxf, ::testing::HasSubstr("\n10\n0.00000\n20\n-1.00000\n30\n0\n11\n100.00000\n21\n50.00000\n"));
  EXPECT_THAT(dxf, ::testing::HasSubstr("\n40\n0.2756\n"));
  // The angle 0.5 is written as 28.648, which is 0.5 radians in degrees.
  EXPECT_THAT(dxf, ::testing::HasSubstr("\n50\n28.648\n"));
  EXPECT_EQ(dxf.find(','), std::string::npos);
  EXPECT_TRUE(json::accept(requests(kSync)[0].body));
  EXPECT_EQ(state().cursor, kStart + 1);
}

// Ages 1 to 120 give each job its own change time, so the batch order follows the ids.
TEST_F(Lt3Sync, BatchesOfFiftyWithTheStateSavedAfterEach) {
  for (int i = 0; i < 120; ++i) add_job(fmt::format("j{:03}", i), 1 + i, 0, 0);
  std::mutex mutex;
  std::vector<bool> state_seen;
  const fs::path state_path = *connector().state_path();
  // The mutex guards state_seen because the fake may call this handler on another thread. Each
  // call records whether a state file existed when its batch arrived.
  cloud_.on("POST", kSync, [&](const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    state_seen.push_back(fs::exists(state_path));
    return link(r, {});
  });
  auto counts = connector().sync();
  ASSERT_TRUE(counts) << counts.error().chain();
  std::vector<std::size_t> sizes;
  for (const auto& r : requests(kSync)) sizes.push_back(json::parse(r.body)["jobs"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  // The first batch finds no state file, and later batches find the one saved after the batch
  // before them.
  EXPECT_EQ(state_seen, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(json::parse(requests(kSync)[1].body)["jobs"][0]["id"], "j050");  // in change order
  EXPECT_EQ(state().cursor, kStart + 120);
}

TEST_F(Lt3Sync, MatchedListsWithDuplicatesAndOtherBatchesIds) {
  // With 51 jobs the run sends two batches: j000 to j049, then j050 alone.
  for (int i = 0; i < 51; ++i) add_job(fmt::format("j{:03}", i), 1 + i, 1, 0);
  // The first batch's reply names j000 twice, j050 (of the next batch) and
  // entries without a string id; the second batch's reply names nothing.
  cloud_.on_sequence(
      "POST", kSync,
      {Reply{200,
             FakeCloud::envelope(
                 {{"matched",
                   {{{"id", "j000"}}, {{"id", "j000"}}, {{"id", "j050"}}, {{"id", 7}}, "j001", {{"job", "j002"}}}}})},
       Reply{200, FakeCloud::envelope({{"matched", "j050"}})}});
  auto counts = connector().sync();
  ASSERT_TRUE(counts) << counts.error().chain();
  EXPECT_EQ(counts->jobs_read, 51u);
  // linked is 3: the first reply's string ids j000, j000 and j050. The entries with a numeric id,
  // a bare string or no "id" key are not counted, and the second reply's non-array "matched" adds
  // nothing.
  EXPECT_EQ(counts->linked, 3u);
  EXPECT_EQ(counts->files_sent, 1u);
  auto files = requests(kFile);
  ASSERT_EQ(files.size(), 1u);
  // Only j000's page goes up, and only once. The duplicate does not resend it, and j050 is not in
  // the first batch, so its page is not sent.
  EXPECT_EQ(files[0].parts[0].content, "j000");
}

TEST_F(Lt3Sync, UnchangedFilesAreNotSentAgainAndTheCursorMovesOnlyForward) {
  add_job("j1", 1, 2, 1, {{"jobNotes", "v1"}});
  cloud_.on("POST", kSync, link_all);
  auto first = connector().sync();
  ASSERT_TRUE(first) << first.error().chain();
  // Two pages and one photo give three files.
  EXPECT_EQ(first->files_sent, 3u);

  // Nothing changed: nothing read, nothing sent, the cursor stays.
  cloud_.clear_requests();
  auto idle = connector().sync();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->jobs_read, 0u);
  // With nothing changed the run sends no request at all, not even an empty batch.
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(lt3raptor_status_text("10:00", *idle), "Up to date \u00b7 checked at 10:00");
  EXPECT_EQ(state().cursor, kStart + 1);

  // The job row changes, its files do not: read and linked, nothing sent.
  lt3_.sql(fmt::format("UPDATE entity SET updated_at = {} WHERE id = 'j1'", kStart + 9));
  auto again = connector().sync();
  ASSERT_TRUE(again);
  EXPECT_EQ(lt3raptor_status_text("10:05", *again),
            "Synced at 10:05: 1 jobs read, 1 linked to a job here, 0 files sent");
  EXPECT_TRUE(requests(kFile).empty());

  // One page changes: only that drawing goes.
  lt3_.sql(fmt::format("UPDATE entity SET attributes = '{}', updated_at = {} WHERE id = 'j1-p1'",
                       json_text(line_page(50)), kStart + 12));
  auto page = connector().sync();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->files_sent, 1u);
  ASSERT_EQ(requests(kFile).size(), 1u);
  EXPECT_EQ(requests(kFile)[0].parts[1].content, "page:j1-p1");
  EXPECT_EQ(state().cursor, kStart + 12);

  // A stored cursor beyond every change is kept.
  Sent ahead = state();
  // This cursor is beyond every change but not past now, so start_cursor keeps it.
  ahead.cursor = kStart + 1'000;
  ASSERT_TRUE(connector().save_sent(ahead));
  auto later = connector().sync();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->jobs_read, 0u);
  EXPECT_EQ(state().cursor, kStart + 1'000);
}

// A job stamped far in the future must not pin the cursor there: later
// jobs are still read, and a stored cursor past now starts over 90 days back.
TEST_F(Lt3Sync, AJobStampedInTheFutureDoesNotPinTheCursor) {
  // This is the latest cursor start_cursor accepts and the cap end_cursor applies (see
  // lt3raptor_run_plan_test.cpp).
  const std::int64_t now_ticks = kStart + 90LL * 864'000'000'000;
  add_job("j1", 1, 1, 0);
  // A job row stamped at the largest int64 value.
  lt3_.add({{s("future"), 400, nullptr, s("Job future"), s("{}"), std::numeric_limits<std::int64_t>::max()}});
  cloud_.on("POST", kSync, link_all);
  auto first = connector().sync();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->jobs_read, 2u);
  // end_cursor caps the cursor at now_ticks instead of following the future stamp.
  EXPECT_EQ(state().cursor, now_ticks);

  // A job that changes after the first run.
  add_job("j2", now_ticks + 1 - kStart, 1, 0);
  cloud_.clear_requests();
  auto second = connector().sync();
  ASSERT_TRUE(second) << second.error().chain();
  std::vector<std::string> ids;
  for (const auto& r : requests(kSync)) {
    const json body = json::parse(r.body);
    for (const json& job : body["jobs"]) ids.push_back(job["id"]);
  }
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("j2", "future"));

  // A cursor left past now by an earlier version starts over 90 days back.
  Sent pinned = state();
  // A stored cursor past now_ticks makes start_cursor go back to kStart.
  pinned.cursor = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(connector().save_sent(pinned));
  auto third = connector().sync();
  ASSERT_TRUE(third) << third.error().chain();
  // The run rereads all three jobs: j1, j2 and future.
  EXPECT_EQ(third->jobs_read, 3u);
  EXPECT_EQ(state().cursor, now_ticks);
}

// A save cut short leaves its temporary file beside the state file; the
// next run removes it, and nothing that is not ours.
TEST_F(Lt3Sync, ARunRemovesTheLeftoversOfItsStateFile) {
  const fs::path folder = connector().state_path()->parent_path();
  fs::create_directories(folder);
  const std::string hex(32, 'a');
  // The run removes this company's state file name followed by ".tmp-" and 32 hex characters.
  const fs::path ours = folder / ("lt3raptor-c1.json.tmp-" + hex);
  // These are kept: another company's file, a suffix that is not 32 hex characters, and a file
  // that is not a state file.
  const std::vector<fs::path> kept = {folder / ("lt3raptor-c2.json.tmp-" + hex), folder / "lt3raptor-c1.json.tmp-x",
                                      folder / ("notes.txt.tmp-" + hex)};
  // Truncated JSON, as a save cut short would leave it.
  testing::write_file(ours, "{\"cursor\":");
  for (const fs::path& path : kept) testing::write_file(path, "x");
  cloud_.on("POST", kSync, link_all);
  ASSERT_TRUE(connector().sync());
  EXPECT_FALSE(fs::exists(ours));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

TEST_F(Lt3Sync, PhotosMissingCountOnlyForLinkedJobs) {
  add_job("linked", 1, 1, 0);
  add_job("unlinked", 2, 1, 0);
  // Two documents of each job have no file in Store.
  lt3_.add({{s("m1"), 405, s("linked"), nullptr, s("{}"), kStart + 1},
            {s("m2"), 405, s("linked"), nullptr, s("{}"), kStart + 1},
            {s("m3"), 405, s("unlinked"), nullptr, s("{}"), kStart + 2}});
  cloud_.on("POST", kSync, [](const RecordedRequest& r) { return link(r, {"linked"}); });
  auto counts = connector().sync();
  ASSERT_TRUE(counts) << counts.error().chain();
  // Only the linked job's two missing photos count. m3 belongs to a job that was not linked.
  EXPECT_EQ(counts->photos_missing, 2u);
  EXPECT_EQ(lt3raptor_status_text("08:00", *counts),
            "Synced at 08:00: 2 jobs read, 1 linked to a job here, 1 files sent, 2 photos only in ZIZ Uvivo");
}

TEST_F(Lt3Sync, AFailingUploadSavesWhatWasSentThenFails) {
  add_job("j1", 1, 2, 1);
  cloud_.on("POST", kSync, link_all);
  // The uploads are answered in order: page 0 succeeds, page 1 gets 503, and the photo is never
  // reached.
  cloud_.on_sequence("POST", kFile,
                     {Reply{200, FakeCloud::envelope(nullptr)}, Reply{503, FakeCloud::failure("busy")},
                      Reply{200, FakeCloud::envelope(nullptr)}});
  auto failed = connector().sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "LT3Raptor line API 503 Service Unavailable: busy");
  EXPECT_EQ(connectors::failed_run_text("11:30", failed.error()),
            "Last attempt at 11:30 failed: LT3Raptor line API 503 Service Unavailable: busy");
  Sent saved = state();
  // Only the page that went up before the failure is saved, and the cursor stays at kStart, so the
  // next run reads j1 again.
  EXPECT_EQ(saved.files.size(), 1u);
  EXPECT_TRUE(saved.files.contains("page:j1-p0"));
  EXPECT_EQ(saved.cursor, kStart);  // the cursor did not move

  cloud_.clear_requests();
  auto retry = connector().sync();
  ASSERT_TRUE(retry) << retry.error().chain();
  std::vector<std::string> keys;
  for (const auto& r : requests(kFile)) keys.push_back(r.parts[1].content);
  // The retry skips page 0 because its stored hash still matches.
  EXPECT_EQ(keys, (std::vector<std::string>{"page:j1-p1", "photo:j1-d0"}));
  EXPECT_EQ(state().files.size(), 3u);
  EXPECT_EQ(state().cursor, kStart + 1);
}

TEST_F(Lt3Sync, AFailingSyncRequestWritesNoState) {
  add_job("j1", 1, 1, 0);
  // An HTML body gives no JSON message, so the error text reads "no message".
  cloud_.on("POST", kSync, Reply{500, "<html>oops</html>", "text/html"});
  auto failed = connector().sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "LT3Raptor line API 500 Internal Server Error: no message");
  // No state file exists because the run failed before any batch completed.
  EXPECT_FALSE(fs::exists(*connector().state_path()));
}

// The round gets the shell's check of the URL: a refusal fails a round that
// found the database before anything is sent or written; a round without a
// database sends nothing and says so whatever the URL.
TEST_F(Lt3Sync, TheTokenGoesOnlyToAnAcceptedUrl) {
  add_job("j1", 1, 1, 0);
  // The refused URL reaches the round as a failed Result. The database exists, so the round fails
  // before it sends or writes anything.
  auto refused =
      run_lt3raptor_round(checked("https://elsewhere.example/api/v1"), kToken, "c1", "09:00", environment(), fixed_now);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().chain(), ::testing::HasSubstr("not the service"));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(*connector().state_path()));

  cloud_.on("POST", kSync, link_all);
  // An accepted URL makes the round return the status text itself.
  EXPECT_EQ(run_lt3raptor_round(checked(cloud_.base_url()), kToken, "c1", "09:05", environment(), fixed_now),
            "Synced at 09:05: 1 jobs read, 1 linked to a job here, 1 files sent");
  EXPECT_EQ(requests(kSync).size(), 1u);

  // Without a database the round reports that LT3Raptor is not installed, whatever the URL's check
  // says, and sends nothing.
  fs::remove(lt3_.database());
  cloud_.clear_requests();
  EXPECT_EQ(
      run_lt3raptor_round(checked("https://elsewhere.example/api/v1"), kToken, "c1", "09:10", environment(), fixed_now),
      "LT3Raptor is not installed for this Windows user \u00b7 checked at 09:10");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(Lt3Sync, ADatabaseThatCannotBeReadFailsBeforeAnyRequest) {
  // Dropping the table makes the database read fail with the database's own message, before any
  // request or state write.
  lt3_.sql("DROP TABLE entity");
  auto failed = connector().sync();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().chain(), ::testing::HasSubstr("no such table"));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(*connector().state_path()));
}

TEST_F(Lt3Sync, EndpointsAndStatePath) {
  // Trailing slashes are trimmed before /companies/<id>/lt3raptor/<name> is appended.
  EXPECT_EQ(connector("https://h/api/v1///").endpoint("sync"), "https://h/api/v1/companies/c1/lt3raptor/sync");
  EXPECT_EQ(connector("https://h/api/v1").endpoint("file"), "https://h/api/v1/companies/c1/lt3raptor/file");
  EXPECT_EQ(connector().state_path(), *lt3_.paths().home / ".zellow" / "lt3raptor-c1.json");
  // The company id is percent-encoded, dots and slash included, so it stays a single path segment.
  // save_sent fails because the id is not a valid file name.
  LT3RaptorConnector odd("https://h", kToken, "../c1", lt3_.database(), environment());
  EXPECT_EQ(odd.endpoint("sync"), "https://h/companies/%2E%2E%2Fc1/lt3raptor/sync");
  EXPECT_FALSE(odd.save_sent(Sent{}));
}

// A company id that cannot name the state file ends the run before the
// service sees anything it could not record.
TEST_F(Lt3Sync, ACompanyIdThatIsNoFileNameStopsTheRunBeforeItSends) {
  add_job("j1", 1, 1, 0);
  // This handler would answer if the run sent anything. The empty request list shows the run
  // stopped first.
  cloud_.on("POST", "/companies/a%2Fb/lt3raptor/sync", link_all);
  auto failed = LT3RaptorConnector(cloud_.base_url(), kToken, "a/b", lt3_.database(), environment()).sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "the company id is not a valid file name");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST(Lt3Test, CountsJobsOrSaysWhatIsWrong) {
  Lt3Install lt3;
  // Two type-400 rows count as jobs. The type-401 row does not.
  lt3.add({{s("a"), 400, nullptr, nullptr, nullptr, std::int64_t{1}},
           {s("b"), 400, nullptr, nullptr, nullptr, std::int64_t{2}},
           {s("p"), 401, s("a"), nullptr, nullptr, std::int64_t{3}}});
  EXPECT_EQ(test_lt3raptor(lt3.paths()), "Connected: 2 jobs in LT3Raptor.");
  // Testing the connection creates no state folder.
  EXPECT_FALSE(fs::exists(*lt3.paths().home / ".zellow"));  // no state file

  lt3.sql("DROP TABLE entity");
  auto broken = test_lt3raptor(lt3.paths());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().chain(), "no such table: entity");

  fs::remove(lt3.database());
  auto missing = test_lt3raptor(lt3.paths());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            "LT3Raptor was not found for this Windows user. Open LT3Raptor once on this computer, then try again.");
}

TEST(Lt3State, ReadingTheStateFile) {
  struct Case {
    std::string text;
    std::int64_t cursor;
    std::size_t files;
  } cases[] = {
      {R"({"cursor":5,"files":{"page:a":"ab"}})", 5, 1},
      {R"({"files":{},"extra":[1],"cursor":-7})", -7, 0},
      {R"({"cursor":5})", 0, 0},
      {R"({"files":{}})", 0, 0},
      {R"({"cursor":5.0,"files":{}})", 0, 0},
      {R"({"cursor":9223372036854775808,"files":{}})", 0, 0},
      {R"({"cursor":"5","files":{}})", 0, 0},
      {R"({"cursor":5,"files":{"a":1}})", 0, 0},
      {R"({"cursor":5,"files":[]})", 0, 0},
      {R"({"cursor":5,"cursor":6,"files":{}})", 0, 0},
      {R"({"cursor":5,"files":{},"files":{}})", 0, 0},
      {"{\"cursor\":5,\"files\":{\"\xff\":\"x\"}}", 0, 0},
      {"", 0, 0},
      {"[]", 0, 0},
  };
  for (const Case& c : cases) {
    Sent sent = parse_sent(c.text);
    EXPECT_EQ(sent.cursor, c.cursor) << c.text;
    EXPECT_EQ(sent.files.size(), c.files) << c.text;
  }
  Sent sent;
  sent.cursor = 42;
  sent.files = {{"photo:b", "22"}, {"page:a", "11"}};
  // Keys come out sorted, whatever order they were inserted in, and the JSON has no spaces.
  EXPECT_EQ(render_sent(sent), R"({"cursor":42,"files":{"page:a":"11","photo:b":"22"}})");
  EXPECT_EQ(parse_sent(render_sent(sent)).files, sent.files);
}

TEST(Lt3LineApi, TheReplyRule) {
  struct Case {
    int status;
    std::string body;
    std::optional<json> data;  // none: the call fails
    std::string error;
  } cases[] = {
      {200, R"({"success":true,"data":{"matched":[]}})", json{{"matched", json::array()}}, ""},
      {200, R"({"success":true})", json(nullptr), ""},
      {299, R"({"success":true,"data":1})", json(1), ""},
      {200, "", std::nullopt, "LT3Raptor line API 200 OK: no message"},
      {200, R"({"success":"true"})", std::nullopt, "LT3Raptor line API 200 OK: no message"},
      {200, R"([true])", std::nullopt, "LT3Raptor line API 200 OK: no message"},
      {200, R"({"success":false,"message":""})", std::nullopt, "LT3Raptor line API 200 OK: "},
      {300, R"({"success":true})", std::nullopt, "LT3Raptor line API 300 Multiple Choices: no message"},
      {500, R"({"success":true,"data":{}})", std::nullopt, "LT3Raptor line API 500 Internal Server Error: no message"},
      {401, R"({"success":false,"message":"who?"})", std::nullopt, "LT3Raptor line API 401 Unauthorized: who?"},
      {404, R"({"message":{"text":"x"}})", std::nullopt, "LT3Raptor line API 404 Not Found: no message"},
      {599, "<html>", std::nullopt, "LT3Raptor line API 599 <unknown status code>: no message"},
  };
  for (const Case& c : cases) {
    auto reply = connectors::read_line_api_reply(connectors::kLt3RaptorLabel, c.status, c.body);
    if (c.data) {
      ASSERT_TRUE(reply) << c.body;
      EXPECT_EQ(*reply, *c.data);
    } else {
      ASSERT_FALSE(reply) << c.body;
      EXPECT_EQ(reply.error().chain(), c.error);
      // No failure is marked AuthExpired, not even the 401.
      EXPECT_FALSE(reply.error().has(ErrorKind::AuthExpired));
    }
  }
}

TEST(Lt3Status, Texts) {
  EXPECT_EQ(connectors::lt3raptor_not_installed_text("07:15"),
            "LT3Raptor is not installed for this Windows user \u00b7 checked at 07:15");
  // The chain puts the context before the error, joined by ": ".
  EXPECT_EQ(connectors::failed_run_text("07:15", Error("outer").context("ctx")),
            "Last attempt at 07:15 failed: ctx: outer");
  JobSyncCounts counts{.jobs_read = 3, .linked = 0, .files_sent = 0, .photos_missing = 0};
  // With zero links the linked and files clauses still appear. The missing-photos clause appears
  // only when photos_missing is not zero.
  EXPECT_EQ(lt3raptor_status_text("23:59", counts),
            "Synced at 23:59: 3 jobs read, 0 linked to a job here, 0 files sent");
}

}  // namespace
}  // namespace drive_core::lt3raptor
