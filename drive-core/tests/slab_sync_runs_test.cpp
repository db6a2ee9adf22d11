// Slab connector runs through the real FreeTDS ODBC driver against the fake
// TDS server, and the fake cloud service over HTTPS: what a run sends, in
// which batches and pages, and the state (sent hashes, SlabSmith's cursor)
// it keeps between runs, also when it is killed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "slab_sync_fixture.hpp"
#include "slabsmith/column_map.hpp"
#include "slabsmith/connector.hpp"
#include "taglio/connector.hpp"
#include "taglio/query.hpp"
#include "taglio/sent.hpp"
#include "test_files.hpp"

extern char** environ;

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::codes_in;
using testing::FakeCloud;
using testing::inventory_columns;
using testing::inventory_row;
using testing::numbered_codes;
using testing::ReceivedStatement;
using testing::RecordedRequest;
using testing::Reply;
using testing::sent_codes;
using testing::slabsmith_columns;
using testing::slabsmith_row;
using testing::SlabSync;
using testing::TdsReply;
using testing::TdsResult;
using testing::TdsType;
using testing::TdsValue;

TEST_F(SlabSync, SlabInventoryRunSendsChangedSlabsAndPhotos) {
  tds_.on("SELECT * FROM dbo.QualitaMateriale",
          TdsReply{TdsResult{{{"Qualita", TdsType::Int}, {"Descrizione", TdsType::NVarChar}}, {{"5", " Granito "}}}});
  tds_.on("SELECT * FROM dbo.GruppoColore", TdsReply{.error = testing::TdsError{}});
  fs::create_directories(root_ / "foto");
  testing::write_file(root_ / "foto" / "A1.JPG", "jpeg-bytes-A1");
  const std::string photo_path = (root_ / "foto" / "A1.JPG").string();
  TdsResult slabs{inventory_columns(),
                  {inventory_row("A1", "NERO", 20, photo_path), inventory_row("  ", "X", 1),
                   inventory_row("B2", "BIANCO", 30.5, (root_ / "foto" / "B2.JPG").string())}};
  tds_.on(std::string(taglio::slab_query()), TdsReply{slabs});
  cloud_.on(
      "POST", "/companies/c1/slab-inventory/sync",
      Reply{200, FakeCloud::envelope({{"upserted", 2}, {"skipped", 5.0}, {"needs_image", {"A1", "B2", "Z9", 7}}})});
  cloud_.on("POST", "/companies/c1/slab-inventory/image", Reply{200, FakeCloud::envelope(nullptr)});

  taglio::TaglioConnector connector(cloud_.base_url() + "//", "tok", "c1", connection(), world(), sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(*counts, (taglio::InventorySyncCounts{2, 2, 2, 0, 1, 1}));

  // The statements the server received, in order, without parameters.
  std::vector<std::string> texts;
  for (const auto& s : tds_.user_statements()) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"SELECT * FROM dbo.QualitaMateriale", "SELECT * FROM dbo.GruppoColore",
                                             std::string(taglio::slab_query())}));

  auto syncs = posts("/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(syncs[0].header("Accept"), "application/json");
  EXPECT_EQ(syncs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(syncs[0].body,
            R"({"slabs":[{"base_code":null,"category":"Granito","category_id":"5","changed_on":null,"code":"A1",)"
            R"("color":null,"color_id":null,"created_on":null,"inner_length_mm":null,"inner_width_mm":null,)"
            R"("is_remnant":true,"length_mm":null,"lot":null,"material":"NERO","notes":null,"price_per_m2":null,)"
            R"("rack":null,"status":null,"status_code":null,"supplier":null,"thickness_mm":20.0,"unit_cost":null,)"
            R"("warehouse":null,"width_mm":null},{"base_code":null,"category":"Granito","category_id":"5",)"
            R"("changed_on":null,"code":"B2","color":null,"color_id":null,"created_on":null,"inner_length_mm":null,)"
            R"("inner_width_mm":null,"is_remnant":true,"length_mm":null,"lot":null,"material":"BIANCO","notes":null,)"
            R"("price_per_m2":null,"rack":null,"status":null,"status_code":null,"supplier":null,"thickness_mm":30.5,)"
            R"("unit_cost":null,"warehouse":null,"width_mm":null}]})");
  auto images = posts("/image");
  ASSERT_EQ(images.size(), 1u);
  ASSERT_EQ(images[0].parts.size(), 2u);
  EXPECT_EQ(images[0].parts[0].name, "code");
  EXPECT_EQ(images[0].parts[0].content, "A1");
  EXPECT_EQ(images[0].parts[0].filename, "");
  EXPECT_EQ(images[0].parts[1].name, "image");
  EXPECT_EQ(images[0].parts[1].filename, "A1.JPG");
  EXPECT_EQ(images[0].parts[1].content_type, "image/jpeg");
  EXPECT_EQ(images[0].parts[1].content, "jpeg-bytes-A1");

  // A second run with nothing changed sends nothing.
  cloud_.clear_requests();
  auto again = connector.sync();
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  EXPECT_EQ(*again, (taglio::InventorySyncCounts{2, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(SlabSync, SlabInventorySendsBatchesOf200AndSavesAfterEach) {
  TdsResult slabs{inventory_columns(), {}};
  for (const std::string& code : numbered_codes(0, 201)) slabs.rows.push_back(inventory_row(code, "NERO", 20));
  tds_.on(std::string(taglio::slab_query()), TdsReply{slabs});
  const fs::path state = root_ / "home" / ".zellow" / "taglio-c1.json";
  // What the state file held when each sync call arrived.
  std::vector<std::vector<std::string>> saved_before_call;
  int calls = 0;
  bool second_batch_fails = true;
  cloud_.on("POST", "/companies/c1/slab-inventory/sync", [&](const RecordedRequest&) {
    saved_before_call.push_back(sent_codes(state));
    if (++calls == 2 && second_batch_fails) return Reply{503, FakeCloud::failure("busy")};
    return Reply{200, FakeCloud::envelope({{"upserted", 7}})};
  });

  taglio::TaglioConnector connector(cloud_.base_url(), "tok", "c1", connection(), world(), sql_timeouts());
  auto failed = connector.sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "Slab Inventory line API 503 Service Unavailable: busy");
  auto syncs = posts("/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(codes_in(syncs[0]), numbered_codes(0, 200));
  EXPECT_EQ(codes_in(syncs[1]), numbered_codes(200, 201));
  // The first batch's hashes were on disk before the second call, and stay.
  ASSERT_EQ(saved_before_call.size(), 2u);
  EXPECT_TRUE(saved_before_call[0].empty());
  EXPECT_EQ(saved_before_call[1], numbered_codes(0, 200));
  EXPECT_EQ(sent_codes(state), numbered_codes(0, 200));

  // The next run sends only the slab whose batch failed, and records it.
  cloud_.clear_requests();
  second_batch_fails = false;
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(*counts, (taglio::InventorySyncCounts{201, 1, 7, 0, 0, 0}));
  syncs = posts("/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(codes_in(syncs[0]), numbered_codes(200, 201));
  EXPECT_EQ(sent_codes(state), numbered_codes(0, 201));
}

// A run killed at any moment, also while it writes the state file, leaves a
// state file that reads whole: the hashes of the batches accepted before
// the kill (every code a batch of 200 brought, plus those of earlier runs),
// never a torn text. The file is large, so that the kills land in its
// writes.
TEST_F(SlabSync, AKilledRunLeavesAWholeStateFile) {
  TdsResult slabs{inventory_columns(), {}};
  for (const std::string& code : numbered_codes(0, 800)) slabs.rows.push_back(inventory_row(code, "NERO", 20));
  tds_.on(std::string(taglio::slab_query()), TdsReply{slabs});
  std::atomic<int> calls{0};
  cloud_.on("POST", "/companies/c1/slab-inventory/sync", [&](const RecordedRequest&) {
    ++calls;
    return Reply{200, FakeCloud::envelope({{"upserted", 200}})};
  });
  const fs::path state = root_ / "home" / ".zellow" / "taglio-c1.json";
  fs::create_directories(state.parent_path());
  taglio::Sent earlier;
  for (int i = 0; i < 15'000; ++i) earlier.hashes[fmt::format("OLD{:05}", i)] = std::string(64, 'a');
  const std::string earlier_text = taglio::encode_sent(earlier);

  for (const int delay_us : {0, 500, 1500, 3000, 6000}) {
    SCOPED_TRACE(delay_us);
    testing::write_file(state, earlier_text);
    calls = 0;
    const std::string base_url = cloud_.base_url();
    const std::string ca_file = cloud_.ca_file().string();
    const std::string database = connection();
    std::vector<std::string> args = {SLAB_INVENTORY_RUN, root_.string(), base_url, ca_file, database};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Killed shortly after the service accepted its second batch.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls < 2 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_GE(calls.load(), 2) << "the run never got to its second batch";

    const nlohmann::json file = nlohmann::json::parse(testing::read_file(state));  // throws on a torn text
    ASSERT_TRUE(file.is_object());
    ASSERT_EQ(file.size(), 1u);
    std::size_t new_codes = 0;
    for (const auto& [code, hash] : file.at("hashes").items()) {
      ASSERT_TRUE(hash.is_string()) << code;
      EXPECT_EQ(hash.get<std::string>().size(), 64u) << code;
      if (!code.starts_with("OLD")) ++new_codes;
    }
    EXPECT_EQ(file.at("hashes").size(), earlier.hashes.size() + new_codes);
    EXPECT_EQ(new_codes % 200, 0u) << new_codes;
  }
}

TEST_F(SlabSync, SlabSmithPagesMoveTheCursorAndAFailureKeepsTheLastFullPage) {
  serve_slabsmith_columns({"SlabID", "InventoryID", "ValidFrom", "Template", "Name"});
  tds_.on(std::string(slabsmith::kPhotoFolderQuery),
          TdsReply{TdsResult{{{"Value", TdsType::NVarChar}}, {{" " + (root_ / "photos").string() + " "}}}});
  int pages = 0;
  serve_slabsmith_pages([&](const ReceivedStatement&) {
    TdsResult page{slabsmith_columns(), {}};
    const int first = pages * 200;
    const int count = pages == 0 ? 200 : 3;
    ++pages;
    for (int i = first; i < first + count; ++i) {
      std::vector<TdsValue> row = slabsmith_row(fmt::format("0000000{}-AAAA-BBBB-CCCC-DDDDDDDDDDDD", i % 10),
                                                fmt::format("2024-01-01T00:00:{:02}.0000000", i % 60));
      row[2] = fmt::format("INV{}", i);
      page.rows.push_back(row);
    }
    return TdsReply{page};
  });
  fs::create_directories(root_ / "photos" / "00000000-aaaa-bbbb-cccc-dddddddddddd");
  testing::write_file(root_ / "photos" / "00000000-aaaa-bbbb-cccc-dddddddddddd" / "Image.png", "png");
  cloud_.on_sequence(
      "POST", "/companies/c1/slabsmith/sync",
      {Reply{200, FakeCloud::envelope(
                      {{"upserted", 200}, {"needs_image", {"00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD", "nope"}}})},
       Reply{500, R"({"success":false,"message":"down"})"}});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD/image",
            Reply{200, FakeCloud::envelope(nullptr)});

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "  ", world(), sql_timeouts());
  auto failed = connector.sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "SlabSmith line API 500 Internal Server Error: down");
  // The cursor is the first page's last slab.
  EXPECT_EQ(testing::read_file(root_ / "home" / ".zellow" / "slabsmith-c1.json"),
            R"({"changed_at":"2024-01-01T00:00:19.0000000","slab_id":"00000009-aaaa-bbbb-cccc-dddddddddddd"})");
  auto statements = tds_.user_statements();
  ASSERT_GE(statements.size(), 4u);
  const auto& second = statements.back();
  ASSERT_EQ(second.params.size(), 3u);
  EXPECT_EQ(second.params[0].type, "int");
  EXPECT_EQ(second.params[0].value, "200");
  EXPECT_EQ(second.params[1].value, "2024-01-01T00:00:19.0000000");
  EXPECT_EQ(second.params[2].value, "00000009-aaaa-bbbb-cccc-dddddddddddd");
  const auto& first = statements[statements.size() - 2];
  EXPECT_TRUE(first.params[1].is_null);
  EXPECT_TRUE(first.params[2].is_null);
  auto images = posts("/image");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].parts.at(0).filename, "Image.png");
  EXPECT_EQ(images[0].parts.at(0).content, "png");
}

// Slabs without a change time sort first and cannot be paged past: a page
// of them ends the run after it was sent once, instead of sending the same
// page again until the page limit, and the status says what was left.
TEST_F(SlabSync, SlabSmithStopsAtAPageOfSlabsWithoutAChangeTime) {
  serve_slabsmith_columns();
  TdsResult page{slabsmith_columns(), {}};
  for (int i = 0; i < 200; ++i) {
    page.rows.push_back(slabsmith_row(fmt::format("{:08x}-aaaa-bbbb-cccc-dddddddddddd", i)));  // ValidFrom NULL
  }
  // With no date to start after, the same slabs come first every time.
  serve_slabsmith_page(std::move(page));
  cloud_.on("POST", "/companies/c1/slabsmith/sync", Reply{200, FakeCloud::envelope({{"upserted", 200}})});

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere", world(),
                                          sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(posts("/sync").size(), 1u);
  EXPECT_EQ(counts->slabs_read, 200u);
  EXPECT_EQ(counts->stop, slabsmith::RunStop::Undated);
  EXPECT_EQ(slabsmith::slabsmith_status_text("10:00", *counts),
            "Synced at 10:00: 200 slabs updated, 0 photos sent; stopped at slabs without a ValidFrom date, the slabs "
            "after them were not sent");
  // No position was saved that would make the next run start anywhere else.
  EXPECT_FALSE(fs::exists(root_ / "home" / ".zellow" / "slabsmith-c1.json"));
}

// A page that cannot move the cursor on ends the run; its status says that
// slabs were left unsent only after a full page, and why.
TEST_F(SlabSync, SlabSmithSaysWhySlabsWereLeftOnlyAfterAFullPage) {
  struct Case {
    const char* what;
    int rows;
    bool dated;  // all slabs at one ValidFrom, the last one the saved position
    slabsmith::RunStop stop;
    std::string text;
  };
  const Case cases[] = {
      {"three slabs without a change time, all sent", 3, false, slabsmith::RunStop::None,
       "Synced at 10:00: 3 slabs updated, 0 photos sent"},
      {"a full page ending at the saved position", 200, true, slabsmith::RunStop::NotMoving,
       "Synced at 10:00: 200 slabs updated, 0 photos sent; stopped at a page that did not move past the saved "
       "position, the slabs after it were not sent"},
      {"a short page ending at the saved position", 3, true, slabsmith::RunStop::None,
       "Synced at 10:00: 3 slabs updated, 0 photos sent"},
  };
  serve_slabsmith_columns();
  std::mutex mutex;
  TdsResult current;  // the page of the case that runs
  serve_slabsmith_pages([&](const ReceivedStatement&) {
    std::lock_guard lock(mutex);
    return TdsReply{current};
  });
  const std::string valid_from = "2024-02-01T00:00:00.0000000";
  const fs::path state = root_ / "home" / ".zellow" / "slabsmith-c1.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TdsResult page{slabsmith_columns(), {}};
    std::string last_id;
    for (int i = 0; i < c.rows; ++i) {
      last_id = fmt::format("{:08x}-aaaa-bbbb-cccc-dddddddddddd", i);
      page.rows.push_back(c.dated ? slabsmith_row(last_id, valid_from) : slabsmith_row(last_id));
    }
    {
      std::lock_guard lock(mutex);
      current = std::move(page);
    }
    fs::remove(state);
    std::string saved;
    if (c.dated) {
      // SQL Server saw the page's slabs after this position (a datetime
      // ValidFrom rounds), though its text is the last slab's own.
      saved = slabsmith::encode_cursor(slabsmith::Cursor{valid_from, last_id});
      fs::create_directories(state.parent_path());
      testing::write_file(state, saved);
    }
    cloud_.clear_requests();
    cloud_.on("POST", "/companies/c1/slabsmith/sync", Reply{200, FakeCloud::envelope({{"upserted", c.rows}})});

    slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere", world(),
                                            sql_timeouts());
    auto counts = connector.sync();
    ASSERT_TRUE(counts.has_value()) << counts.error().chain();
    EXPECT_EQ(posts("/sync").size(), 1u);
    EXPECT_EQ(counts->stop, c.stop);
    EXPECT_EQ(slabsmith::slabsmith_status_text("10:00", *counts), c.text);
    // The position stays where it was: absent, or the saved one.
    if (c.dated) {
      EXPECT_EQ(testing::read_file(state), saved);
    } else {
      EXPECT_FALSE(fs::exists(state));
    }
  }
}

// A cursor file SQL Server would refuse is read as none: the run sends
// everything again instead of failing on every run.
TEST_F(SlabSync, SlabSmithStartsOverAfterAnUnusableCursor) {
  serve_slabsmith_columns();
  const TdsResult page{slabsmith_columns(),
                       {slabsmith_row("0000000a-aaaa-bbbb-cccc-dddddddddddd", "2024-02-01T00:00:00.0000000")}};
  serve_slabsmith_pages([&](const ReceivedStatement& s) {
    // SQL Server's answer to CONVERT(datetime2, 'garbage', 126).
    if (!s.params.at(1).is_null && s.params.at(1).value == "garbage") return TdsReply{.error = testing::TdsError{}};
    return TdsReply{page};
  });
  cloud_.on("POST", "/companies/c1/slabsmith/sync", Reply{200, FakeCloud::envelope({{"upserted", 1}})});
  const fs::path state = root_ / "home" / ".zellow" / "slabsmith-c1.json";
  fs::create_directories(state.parent_path());
  testing::write_file(state, R"({"changed_at":"garbage","slab_id":null})");

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere", world(),
                                          sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(counts->slabs_read, 1u);
  EXPECT_TRUE(tds_.user_statements().back().params.at(1).is_null);
  EXPECT_EQ(testing::read_file(state),
            R"({"changed_at":"2024-02-01T00:00:00.0000000","slab_id":"0000000a-aaaa-bbbb-cccc-dddddddddddd"})");
}

// A cursor of a date alone, as a date column's ValidFrom gives it, is read
// on from: SQL Server converts it, so the run must not start over.
TEST_F(SlabSync, SlabSmithReadsOnAfterADateOnlyCursor) {
  serve_slabsmith_columns();
  serve_slabsmith_page(TdsResult{slabsmith_columns(), {}});
  const fs::path state = root_ / "home" / ".zellow" / "slabsmith-c1.json";
  fs::create_directories(state.parent_path());
  const std::string cursor = R"({"changed_at":"2024-01-02","slab_id":"0000000a-aaaa-bbbb-cccc-dddddddddddd"})";
  testing::write_file(state, cursor);

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere", world(),
                                          sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(counts->slabs_read, 0u);
  const auto params = tds_.user_statements().back().params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1].value, "2024-01-02");
  EXPECT_EQ(params[2].value, "0000000a-aaaa-bbbb-cccc-dddddddddddd");
  EXPECT_EQ(testing::read_file(state), cursor);
}

}  // namespace
}  // namespace drive_core
