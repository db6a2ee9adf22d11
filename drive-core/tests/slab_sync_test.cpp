// Slab connector runs through the real FreeTDS ODBC driver against the fake
// TDS server, and the fake cloud service over HTTPS.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.hpp"
#include "connectors/line_api.hpp"
#include "connectors/photo_upload.hpp"
#include "fake_cloud.hpp"
#include "fake_tds_server.hpp"
#include "slabsmith/column_map.hpp"
#include "slab_statement_columns.hpp"
#include "slabsmith/connector.hpp"
#include "taglio/connector.hpp"
#include "taglio/query.hpp"
#include "taglio/sent.hpp"
#include "temp_root.hpp"
#include "test_files.hpp"

extern char** environ;

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::FakeTdsServer;
using testing::inventory_columns;
using testing::ReceivedStatement;
using testing::RecordedRequest;
using testing::Reply;
using testing::slabsmith_columns;
using testing::TdsReply;
using testing::TdsResult;
using testing::TdsType;
using testing::TdsValue;

class SlabSync : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    tds_.set_login("corvane", "secret");
  }

  std::string connection() const {
    return fmt::format("Server=127.0.0.1,{};Database=Shop;User ID=corvane;Password=secret;Encrypt=false;TrustServerCertificate=true", tds_.port());
  }
  connectors::ConnectorWorld world() const { return {.paths = Paths::under(root_), .ca_file = cloud_.ca_file()}; }
  static sqlserver::Timeouts sql_timeouts() {
    sqlserver::Timeouts timeouts;
    timeouts.handshake = std::chrono::seconds(5);
    timeouts.command = std::chrono::seconds(5);
    return timeouts;
  }
  // The column check answers with these columns of dbo.Slabs, by default
  // the required ones.
  void serve_slabsmith_columns(std::vector<std::string> names = {"SlabID", "InventoryID", "ValidFrom", "Template"}) {
    TdsResult result{{{"name", TdsType::NVarChar}}, {}};
    for (std::string& name : names) result.rows.push_back({std::move(name)});
    tds_.on(std::string(slabsmith::kColumnQuery), TdsReply{std::move(result)});
  }
  // Every page statement is answered by `answer`.
  void serve_slabsmith_pages(std::function<TdsReply(const ReceivedStatement&)> answer) {
    tds_.on([answer = std::move(answer)](const ReceivedStatement& s) -> std::optional<TdsReply> {
      if (!s.text.starts_with("SELECT TOP (@P1)")) return std::nullopt;
      return answer(s);
    });
  }
  // Every page statement is answered by the same page.
  void serve_slabsmith_page(TdsResult page) {
    serve_slabsmith_pages([page = std::move(page)](const ReceivedStatement&) { return TdsReply{page}; });
  }
  // Both connectors' databases hold one slab: a SlabSmith page and a Slab
  // Inventory stock.
  void serve_one_slab_each();

  std::vector<RecordedRequest> posts(std::string_view suffix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud_.requests()) {
      if (r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  FakeTdsServer tds_;
  FakeCloud cloud_{FakeCloud::Scheme::Https};
};

std::vector<TdsValue> inventory_row(const std::string& code, const std::string& material, double thickness,
                                    TdsValue photo_file = std::nullopt) {
  std::vector<TdsValue> row(23, std::nullopt);
  row[0] = code;
  row[1] = material;
  row[2] = "5";
  row[4] = fmt::format("{}", thickness);
  row[11] = "1";
  row[22] = std::move(photo_file);
  return row;
}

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
  cloud_.on("POST", "/companies/c1/slab-inventory/sync",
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

// A SlabSmith page row: NULL but its SlabID and its ValidFrom.
std::vector<TdsValue> slabsmith_row(std::string slab_id, TdsValue valid_from = std::nullopt) {
  std::vector<TdsValue> row(27, std::nullopt);
  row[0] = std::move(slab_id);
  row[26] = std::move(valid_from);
  return row;
}

void SlabSync::serve_one_slab_each() {
  serve_slabsmith_columns();
  serve_slabsmith_page(
      TdsResult{slabsmith_columns(), {slabsmith_row("0000000A-AAAA-BBBB-CCCC-DDDDDDDDDDDD", "2024-02-01T00:00:00.0000000")}});
  tds_.on(std::string(taglio::slab_query()), TdsReply{TdsResult{inventory_columns(), {inventory_row("A1", "X", 2)}}});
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
  cloud_.on_sequence("POST", "/companies/c1/slabsmith/sync",
                     {Reply{200, FakeCloud::envelope({{"upserted", 200}, {"needs_image", {"00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD", "nope"}}})},
                      Reply{500, R"({"success":false,"message":"down"})"}});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/00000000-AAAA-BBBB-CCCC-DDDDDDDDDDDD/image",
            Reply{200, FakeCloud::envelope(nullptr)});

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "  ",
                                          world(), sql_timeouts());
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

// The codes of a sync body, in order.
std::vector<std::string> codes_in(const RecordedRequest& sync) {
  std::vector<std::string> codes;
  const nlohmann::json body = nlohmann::json::parse(sync.body);
  for (const auto& slab : body.at("slabs")) codes.push_back(slab.at("code"));
  return codes;
}

// The codes a state file holds, sorted.
std::vector<std::string> sent_codes(const fs::path& state) {
  std::vector<std::string> codes;
  for (const auto& [code, hash] : taglio::decode_sent(testing::read_file(state)).hashes) {
    EXPECT_EQ(hash.size(), 64u) << code;
    codes.push_back(code);
  }
  std::ranges::sort(codes);
  return codes;
}

std::vector<std::string> numbered_codes(int first, int end) {
  std::vector<std::string> codes;
  for (int i = first; i < end; ++i) codes.push_back(fmt::format("S{:03}", i));
  return codes;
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

TEST_F(SlabSync, SlabInventoryPhotoFailureKeepsTheSlabsBeforeIt) {
  const fs::path photos = root_ / "foto";
  fs::create_directories(photos);
  for (const char* code : {"S000", "S002", "S003"}) testing::write_file(photos / (std::string(code) + ".JPG"), code);
  TdsResult slabs{inventory_columns(), {}};
  for (const std::string& code : numbered_codes(0, 4)) {
    slabs.rows.push_back(inventory_row(code, "NERO", 20, (photos / (code + ".JPG")).string()));
  }
  tds_.on(std::string(taglio::slab_query()), TdsReply{slabs});
  const fs::path state = root_ / "home" / ".zellow" / "taglio-c1.json";
  fs::create_directories(state.parent_path());
  // A slab of an earlier run that is no longer in the database keeps its entry.
  testing::write_file(state, R"({"hashes":{"GONE":")" + std::string(64, 'a') + R"("}})");
  cloud_.on("POST", "/companies/c1/slab-inventory/sync",
            Reply{200, FakeCloud::envelope({{"upserted", 4}, {"needs_image", {"S000", "S001", "S002", "S003"}}})});
  bool photo_fails = true;
  cloud_.on("POST", "/companies/c1/slab-inventory/image", [&](const RecordedRequest& r) {
    if (photo_fails && r.parts.at(0).content == "S002") return Reply{413, FakeCloud::failure("photo too large")};
    return Reply{200, FakeCloud::envelope(nullptr)};
  });

  taglio::TaglioConnector connector(cloud_.base_url(), "tok", "c1", connection(), world(), sql_timeouts());
  auto failed = connector.sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "Slab Inventory line API 413 Payload Too Large: photo too large");
  // S000 went with its photo, S001 without one (none on disk); S002 failed.
  EXPECT_EQ(sent_codes(state), (std::vector<std::string>{"GONE", "S000", "S001"}));
  auto images = posts("/image");
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[1].parts.at(1).content, "S002");

  // The next run sends the failed slab and the one after it again.
  cloud_.clear_requests();
  photo_fails = false;
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(*counts, (taglio::InventorySyncCounts{4, 2, 4, 0, 2, 0}));
  auto syncs = posts("/sync");
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(codes_in(syncs[0]), (std::vector<std::string>{"S002", "S003"}));
  EXPECT_EQ(sent_codes(state), (std::vector<std::string>{"GONE", "S000", "S001", "S002", "S003"}));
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
    while (calls < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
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

// A company id that cannot name a state file ends either run before the
// database or the service is asked anything: what a run sends must be
// recordable, or every run would send it again and then fail.
TEST_F(SlabSync, ACompanyIdThatIsNoFileNameStopsTheRunBeforeItSends) {
  serve_one_slab_each();
  cloud_.on("POST", "/companies/a%2Fb/slabsmith/sync", Reply{200, FakeCloud::envelope({{"upserted", 1}})});
  cloud_.on("POST", "/companies/a%2Fb/slab-inventory/sync", Reply{200, FakeCloud::envelope({{"upserted", 1}})});

  for (const std::string company : {"a/b", "..", "c:1"}) {
    SCOPED_TRACE(company);
    slabsmith::SlabSmithConnector smith(cloud_.base_url(), "tok", company, connection(), "/nowhere",
                                        world(), sql_timeouts());
    auto smith_run = smith.sync();
    ASSERT_FALSE(smith_run.has_value());
    EXPECT_EQ(smith_run.error().chain(), "the company id is not a valid file name");
    taglio::TaglioConnector inventory(cloud_.base_url(), "tok", company, connection(), world(), sql_timeouts());
    auto inventory_run = inventory.sync();
    ASSERT_FALSE(inventory_run.has_value());
    EXPECT_EQ(inventory_run.error().chain(), "the company id is not a valid file name");
  }
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(tds_.user_statements().empty());
}

// A refused "sync" call ends either run with the reply's text and leaves the
// state files as they were.
TEST_F(SlabSync, RefusedSyncCallsMoveNoState) {
  struct Case {
    Reply reply;
    std::string reason;  // the status and message part of the error
  };
  const std::vector<Case> cases = {
      {Reply{401, FakeCloud::failure("token expired")}, "401 Unauthorized: token expired"},
      {Reply{200, R"({"success":false,"message":""})"}, "200 OK: "},
      {Reply{200, "<html>maintenance</html>", "text/html"}, "200 OK: no message"},
      {Reply{500, FakeCloud::envelope({{"upserted", 1}})}, "500 Internal Server Error: no message"},
  };
  serve_one_slab_each();

  const fs::path folder = root_ / "home" / ".zellow";
  fs::create_directories(folder);
  const std::string cursor = R"({"changed_at":"2024-01-01T00:00:00.0000000","slab_id":null})";
  const std::string hashes = R"({"hashes":{"A1":")" + std::string(64, '0') + R"("}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    testing::write_file(folder / "slabsmith-c1.json", cursor);
    testing::write_file(folder / "taglio-c1.json", hashes);
    cloud_.on("POST", "/companies/c1/slabsmith/sync", c.reply);
    cloud_.on("POST", "/companies/c1/slab-inventory/sync", c.reply);

    slabsmith::SlabSmithConnector smith(cloud_.base_url(), "tok", "c1", connection(), "/nowhere",
                                        world(), sql_timeouts());
    auto smith_run = smith.sync();
    ASSERT_FALSE(smith_run.has_value());
    EXPECT_EQ(smith_run.error().chain(), "SlabSmith line API " + c.reason);
    EXPECT_EQ(testing::read_file(folder / "slabsmith-c1.json"), cursor);

    taglio::TaglioConnector inventory(cloud_.base_url(), "tok", "c1", connection(), world(), sql_timeouts());
    auto inventory_run = inventory.sync();
    ASSERT_FALSE(inventory_run.has_value());
    EXPECT_EQ(inventory_run.error().chain(), "Slab Inventory line API " + c.reason);
    EXPECT_EQ(testing::read_file(folder / "taglio-c1.json"), hashes);
  }
  // Every run got as far as its one "sync" call, and no further.
  EXPECT_EQ(posts("/slabsmith/sync").size(), cases.size());
  EXPECT_EQ(posts("/slab-inventory/sync").size(), cases.size());
  EXPECT_EQ(cloud_.requests().size(), 2 * cases.size());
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

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere",
                                          world(), sql_timeouts());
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

    slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere",
                                            world(), sql_timeouts());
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

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere",
                                          world(), sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(counts->slabs_read, 1u);
  EXPECT_TRUE(tds_.user_statements().back().params.at(1).is_null);
  EXPECT_EQ(testing::read_file(state),
            R"({"changed_at":"2024-02-01T00:00:00.0000000","slab_id":"0000000a-aaaa-bbbb-cccc-dddddddddddd"})");
}

// A photo folder comes from the database and is often a share: a link in
// a photo's place (here to a file the user can read) is never uploaded by
// either connector; the slab counts as refused and the status says so.
TEST_F(SlabSync, LinksInPhotoFoldersAreNotUploaded) {
  testing::write_file(root_ / "secret", "not a photo");
  const std::string id = "0000000a-aaaa-bbbb-cccc-dddddddddddd";
  fs::create_directories(root_ / "photos" / id);
  fs::create_symlink(root_ / "secret", root_ / "photos" / id / "Image.jpg");
  fs::create_directories(root_ / "foto");
  fs::create_symlink(root_ / "secret", root_ / "foto" / "A1.JPG");
  serve_slabsmith_columns();
  serve_slabsmith_page(TdsResult{slabsmith_columns(), {slabsmith_row(id, "2024-02-01T00:00:00.0000000")}});
  tds_.on(std::string(taglio::slab_query()),
          TdsReply{TdsResult{inventory_columns(), {inventory_row("A1", "X", 2, (root_ / "foto" / "A1.JPG").string())}}});
  cloud_.on("POST", "/companies/c1/slabsmith/sync",
            Reply{200, FakeCloud::envelope({{"upserted", 1}, {"needs_image", {id}}})});
  cloud_.on("POST", "/companies/c1/slab-inventory/sync",
            Reply{200, FakeCloud::envelope({{"upserted", 1}, {"needs_image", {"A1"}}})});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/" + id + "/image", Reply{200, FakeCloud::envelope(nullptr)});
  cloud_.on("POST", "/companies/c1/slab-inventory/image", Reply{200, FakeCloud::envelope(nullptr)});

  slabsmith::SlabSmithConnector smith(cloud_.base_url(), "tok", "c1", connection(), (root_ / "photos").string(),
                                      world(), sql_timeouts());
  auto smith_counts = smith.sync();
  ASSERT_TRUE(smith_counts.has_value()) << smith_counts.error().chain();
  EXPECT_EQ(smith_counts->photos_refused, 1u);
  EXPECT_EQ(smith_counts->photos_missing, 0u);
  EXPECT_EQ(slabsmith::slabsmith_status_text("10:00", *smith_counts),
            "Synced at 10:00: 1 slabs updated, 0 photos sent, 1 photos refused because they are links");

  taglio::TaglioConnector inventory(cloud_.base_url(), "tok", "c1", connection(), world(), sql_timeouts());
  auto inventory_counts = inventory.sync();
  ASSERT_TRUE(inventory_counts.has_value()) << inventory_counts.error().chain();
  EXPECT_EQ(*inventory_counts, (taglio::InventorySyncCounts{.slabs = 1, .sent = 1, .upserted = 1, .photos_refused = 1}));
  EXPECT_EQ(taglio::taglio_status_text("10:00", *inventory_counts),
            "Synced at 10:00: 1 slabs updated, 0 photos sent, 1 photos refused because they are links");
  // The slab went, and is recorded like one without a photo.
  EXPECT_EQ(sent_codes(root_ / "home" / ".zellow" / "taglio-c1.json"), (std::vector<std::string>{"A1"}));

  EXPECT_TRUE(posts("/image").empty());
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

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), "/nowhere",
                                          world(), sql_timeouts());
  auto counts = connector.sync();
  ASSERT_TRUE(counts.has_value()) << counts.error().chain();
  EXPECT_EQ(counts->slabs_read, 0u);
  const auto params = tds_.user_statements().back().params;
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1].value, "2024-01-02");
  EXPECT_EQ(params[2].value, "0000000a-aaaa-bbbb-cccc-dddddddddddd");
  EXPECT_EQ(testing::read_file(state), cursor);
}

// A photo is sent from the descriptor that was checked, with the size
// checked on it: one that grows or is cut short meanwhile fails the upload
// instead of being sent cut and counted as sent.
TEST_F(SlabSync, APhotoGoesWithItsCheckedSizeOrNotAtAll) {
  const std::string url_path = "/companies/c1/slabsmith/slabs/s1/image";
  cloud_.on("POST", url_path, Reply{200, FakeCloud::envelope(nullptr)});
  http::Settings settings = connectors::line_api_settings(connectors::kSlabLineTimeout);
  settings.ca_file = cloud_.ca_file();
  const http::Client client(settings);
  const fs::path photo = root_ / "Image.jpg";
  auto upload = [&](http::FormPart part) {
    http::Request request;
    request.method = "POST";
    request.url = cloud_.base_url() + url_path;
    request.form.push_back(std::move(part));
    return connectors::call_line_api(client, connectors::kSlabSmithLabel, "tok", std::move(request));
  };
  const connectors::FoundPhoto found{root_, "Image.jpg"};

  testing::write_file(photo, "0123456789");
  auto unchanged = connectors::photo_part(found);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().chain();
  ASSERT_TRUE(upload(std::move(*unchanged)).has_value());
  ASSERT_EQ(posts("/image").size(), 1u);
  EXPECT_EQ(posts("/image")[0].parts.at(0).content, "0123456789");
  cloud_.clear_requests();

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string error;
  };
  const Case cases[] = {
      {"grown", [&] { testing::write_file(photo, "0123456789 and more"); },
       "upload file Image.jpg grew past its 10 bytes while it was sent"},
      {"cut short", [&] { fs::resize_file(photo, 4); }, "upload file Image.jpg ended before its 10 bytes were sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(photo, "0123456789");
    auto part = connectors::photo_part(found);
    ASSERT_TRUE(part.has_value()) << part.error().chain();
    c.change();
    auto failed = upload(std::move(*part));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().chain(), c.error);
  }
  // The requests were cut off: whatever reached the service is no photo.
  for (const auto& image : posts("/image")) {
    for (const auto& part : image.parts) EXPECT_TRUE(part.content.empty()) << image.body.size();
  }
}

// Photos go in the order of "needs_image", twice when listed twice; a failed
// upload ends the run and keeps the cursor of the last completed page.
TEST_F(SlabSync, SlabSmithPhotoFailureKeepsTheCursor) {
  serve_slabsmith_columns();
  const std::vector<std::string> ids = {"0000000a-aaaa-bbbb-cccc-dddddddddddd", "0000000b-aaaa-bbbb-cccc-dddddddddddd",
                                        "0000000c-aaaa-bbbb-cccc-dddddddddddd"};
  TdsResult page{slabsmith_columns(), {}};
  for (const std::string& id : ids) {
    page.rows.push_back(slabsmith_row(id, "2024-02-01T00:00:00.0000000"));
    fs::create_directories(root_ / "photos" / id);
    testing::write_file(root_ / "photos" / id / "Image.jpg", "jpeg " + id);
  }
  serve_slabsmith_page(std::move(page));
  const fs::path state = root_ / "home" / ".zellow" / "slabsmith-c1.json";
  fs::create_directories(state.parent_path());
  const std::string cursor = R"({"changed_at":"2024-01-01T00:00:00.0000000","slab_id":null})";
  testing::write_file(state, cursor);
  cloud_.on("POST", "/companies/c1/slabsmith/sync",
            Reply{200, FakeCloud::envelope({{"upserted", 3}, {"needs_image", {ids[1], "missing", ids[1], ids[0], ids[2]}}})});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/" + ids[1] + "/image", Reply{200, FakeCloud::envelope(nullptr)});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/" + ids[0] + "/image", Reply{502, "<html>bad gateway</html>"});
  cloud_.on("POST", "/companies/c1/slabsmith/slabs/" + ids[2] + "/image", Reply{200, FakeCloud::envelope(nullptr)});

  slabsmith::SlabSmithConnector connector(cloud_.base_url(), "tok", "c1", connection(), (root_ / "photos").string(),
                                          world(), sql_timeouts());
  auto failed = connector.sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "SlabSmith line API 502 Bad Gateway: no message");
  EXPECT_EQ(testing::read_file(state), cursor);
  std::vector<std::string> uploaded;
  for (const auto& image : posts("/image")) {
    ASSERT_EQ(image.parts.size(), 1u);
    EXPECT_EQ(image.parts[0].name, "image");
    EXPECT_EQ(image.parts[0].filename, "Image.jpg");
    EXPECT_EQ(image.parts[0].content_type, "image/jpeg");
    uploaded.push_back(image.parts[0].content);
  }
  EXPECT_EQ(uploaded, (std::vector<std::string>{"jpeg " + ids[1], "jpeg " + ids[1], "jpeg " + ids[0]}));
  // The page was read after the stored cursor.
  const auto statements = tds_.user_statements();
  ASSERT_FALSE(statements.empty());
  ASSERT_EQ(statements.back().params.size(), 3u);
  EXPECT_EQ(statements.back().params[1].value, "2024-01-01T00:00:00.0000000");
  EXPECT_TRUE(statements.back().params[2].is_null);
}

}  // namespace
}  // namespace drive_core
