// The slab connectors' photos, through the real FreeTDS ODBC driver against
// the fake TDS server and the fake cloud service over HTTPS: which photos
// go, in what order, what a failed or refused one leaves, and that a photo
// goes whole with its checked size or not at all.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/http_client.hpp"
#include "connectors/line_api.hpp"
#include "connectors/photo_upload.hpp"
#include "slab_sync_fixture.hpp"
#include "slabsmith/connector.hpp"
#include "taglio/connector.hpp"
#include "taglio/query.hpp"
#include "test_files.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::codes_in;
using testing::FakeCloud;
using testing::inventory_columns;
using testing::inventory_row;
using testing::numbered_codes;
using testing::RecordedRequest;
using testing::Reply;
using testing::sent_codes;
using testing::slabsmith_columns;
using testing::slabsmith_row;
using testing::SlabSync;
using testing::TdsReply;
using testing::TdsResult;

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
  tds_.on(
      std::string(taglio::slab_query()),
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
  EXPECT_EQ(*inventory_counts,
            (taglio::InventorySyncCounts{.slabs = 1, .sent = 1, .upserted = 1, .photos_refused = 1}));
  EXPECT_EQ(taglio::taglio_status_text("10:00", *inventory_counts),
            "Synced at 10:00: 1 slabs updated, 0 photos sent, 1 photos refused because they are links");
  // The slab went, and is recorded like one without a photo.
  EXPECT_EQ(sent_codes(root_ / "home" / ".zellow" / "taglio-c1.json"), (std::vector<std::string>{"A1"}));

  EXPECT_TRUE(posts("/image").empty());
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
  cloud_.on(
      "POST", "/companies/c1/slabsmith/sync",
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
