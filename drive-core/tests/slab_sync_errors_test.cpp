// Slab connector runs that are refused, through the real FreeTDS ODBC driver
// against the fake TDS server and the fake cloud service over HTTPS: a
// company id that names no state file, and refused "sync" calls, which end
// a run and move no state.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slab_sync_fixture.hpp"
#include "slabsmith/connector.hpp"
#include "taglio/connector.hpp"
#include "test_files.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::Reply;
using testing::SlabSync;

// A company id that cannot name a state file ends either run before the
// database or the service is asked anything: what a run sends must be
// recordable, or every run would send it again and then fail.
TEST_F(SlabSync, ACompanyIdThatIsNoFileNameStopsTheRunBeforeItSends) {
  serve_one_slab_each();
  cloud_.on("POST", "/companies/a%2Fb/slabsmith/sync", Reply{200, FakeCloud::envelope({{"upserted", 1}})});
  cloud_.on("POST", "/companies/a%2Fb/slab-inventory/sync", Reply{200, FakeCloud::envelope({{"upserted", 1}})});

  for (const std::string company : {"a/b", "..", "c:1"}) {
    SCOPED_TRACE(company);
    slabsmith::SlabSmithConnector smith(cloud_.base_url(), "tok", company, connection(), "/nowhere", world(),
                                        sql_timeouts());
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

    slabsmith::SlabSmithConnector smith(cloud_.base_url(), "tok", "c1", connection(), "/nowhere", world(),
                                        sql_timeouts());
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

}  // namespace
}  // namespace drive_core
