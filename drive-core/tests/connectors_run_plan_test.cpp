// The rules the connector runs share (connectors/run_plan.hpp): how a run
// cuts what it sends into batches, which items a reply names, and how it
// ends on a failed upload.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/run_plan.hpp"
#include "error.hpp"

namespace drive_core::connectors {
namespace {

// Each batch is a half-open range of item indexes, as start and end, and not a start and a length.
// The last batch holds what is left over, so 120 items in batches of 50 end with 100 to 120. No
// items give no batches.
TEST(RunPlan, BatchesCoverEveryItemInOrder) {
  struct Case {
    std::size_t count;
    std::size_t size;
    std::vector<Batch> batches;
  } cases[] = {
      {0, 200, {}},
      {1, 200, {{0, 1}}},
      {200, 200, {{0, 200}}},
      {201, 200, {{0, 200}, {200, 201}}},
      {400, 200, {{0, 200}, {200, 400}}},
      {120, 50, {{0, 50}, {50, 100}, {100, 120}}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_batches(c.count, c.size), c.batches) << c.count << " by " << c.size;
}

// The result has one flag per key, in key order. A key is flagged when it equals some name
// exactly, with case counting. Names that match no key, and repeated names, change nothing, and
// every key sharing a named value is flagged.
TEST(RunPlan, ItemsTheReplyNames) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::vector<std::string> names;
    std::vector<bool> named;
  } cases[] = {
      {"none named", {"A1", "B2"}, {}, {false, false}},
      {"exact and case-sensitive", {"A1", "a1", "B2"}, {"A1", "b2"}, {true, false, false}},
      {"names of other items passed over", {"A1"}, {"Z9", "A1", "Z9"}, {true}},
      {"a name twice counts once", {"A1", "B2"}, {"B2", "B2"}, {false, true}},
      {"items sharing a key are all named", {"A1", "B2", "A1"}, {"A1"}, {true, false, true}},
      {"the empty key only by the empty name", {"", "A1"}, {""}, {true, false}},
      {"no name for the empty key", {""}, {"A1"}, {false}},
      {"an empty batch", {}, {"A1"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(named_in_reply(c.keys, c.names), c.named) << c.what;
}

// When the save succeeded, the upload's error comes back whole, with its kind. When the save
// failed, the save's error alone is returned, and the upload's chain is dropped.
TEST(RunPlan, AFailedUploadEndsWithTheSavesErrorFirst) {
  const Error upload = Error(ErrorKind::Io, "connection reset").context("read /photos/A1.JPG");
  const Error saved = upload_failure_error(upload, Result<void>{});
  EXPECT_EQ(saved.chain(), "read /photos/A1.JPG: connection reset");
  EXPECT_TRUE(saved.has(ErrorKind::Io));

  const Error not_saved =
      upload_failure_error(upload, fail(Error(ErrorKind::Io, "No space left on device (os error 28)")));
  EXPECT_EQ(not_saved.chain(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace drive_core::connectors
