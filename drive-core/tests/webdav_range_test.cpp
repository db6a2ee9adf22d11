// Range values and the plan of a file answer (status, headers, byte span).
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "webdav/range.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

struct Case {
  std::optional<std::string> range;
  std::uint64_t length;
  std::uint16_t status;
  std::uint64_t start;  // 206 only
  std::uint64_t count;  // 200 and 206
};

TEST(Range, OutcomeForEachForm) {
  const Case cases[] = {
      // A file of 1,000 bytes.
      {"bytes=0-99", 1000, 206, 0, 100},
      {"bytes=900-", 1000, 206, 900, 100},
      {"bytes=-100", 1000, 206, 900, 100},
      {"bytes=-5000", 1000, 206, 0, 1000},
      {"bytes=0-5000", 1000, 206, 0, 1000},
      {"bytes= 10 - 20", 1000, 206, 10, 11},
      {"bytes=+10-+20", 1000, 206, 10, 11},
      {"\t bytes=999-999 \r\n", 1000, 206, 999, 1},
      {"bytes=\xC2\xA0" "10-20\xE3\x80\x80", 1000, 206, 10, 11},
      {"bytes=1000-", 1000, 416, 0, 0},
      {"bytes=5-3", 1000, 416, 0, 0},
      {"bytes=-0", 1000, 416, 0, 0},
      {"bytes=0-1,5-9", 1000, 200, 0, 1000},
      {"bytes=0-1,", 1000, 200, 0, 1000},
      {"Bytes=0-1", 1000, 200, 0, 1000},
      {"bytes=a-b", 1000, 200, 0, 1000},
      {"bytes=0-b", 1000, 200, 0, 1000},
      {"bytes=", 1000, 200, 0, 1000},
      {"bytes=5", 1000, 200, 0, 1000},
      {"bytes=-", 1000, 200, 0, 1000},
      {"bytes=--5", 1000, 200, 0, 1000},
      {"bytes=+-5", 1000, 200, 0, 1000},
      {"bytes=1 0-20", 1000, 200, 0, 1000},
      {"bytes", 1000, 200, 0, 1000},
      {"items=0-1", 1000, 200, 0, 1000},
      {std::nullopt, 1000, 200, 0, 1000},
      // An empty file.
      {std::nullopt, 0, 200, 0, 0},
      {"bytes=-5", 0, 200, 0, 0},
      {"bytes=0-", 0, 416, 0, 0},
      {"bytes=0-0", 0, 416, 0, 0},
      // The edges of 64 bits.
      {"bytes=0-18446744073709551615", 1000, 206, 0, 1000},
      {"bytes=18446744073709551616-", 1000, 200, 0, 1000},
      {"bytes=-18446744073709551615", 1000, 206, 0, 1000},
      {"bytes=0-", kMax, 206, 0, kMax},
      {"bytes=-1", kMax, 206, kMax - 1, 1},
      {std::nullopt, kMax, 200, 0, kMax},
  };
  for (const Case& c : cases) {
    const std::string label = c.range.value_or("(none)") + " of " + std::to_string(c.length);
    std::optional<std::string_view> value;
    if (c.range) value = *c.range;
    FileAnswerPlan plan = plan_file_answer(value, c.length, std::nullopt);
    EXPECT_EQ(plan.status, c.status) << label;
    if (c.status == 416) {
      EXPECT_FALSE(plan.streamed()) << label;
      EXPECT_EQ(plan.count, 0u) << label;
      EXPECT_EQ(parse_range(value, c.length).kind, RangeOutcome::Kind::Unsatisfiable) << label;
      continue;
    }
    EXPECT_TRUE(plan.streamed()) << label;
    EXPECT_EQ(plan.start, c.start) << label;
    EXPECT_EQ(plan.count, c.count) << label;
    RangeOutcome outcome = parse_range(value, c.length);
    if (c.status == 206) {
      EXPECT_EQ(outcome, (RangeOutcome{RangeOutcome::Kind::Range, c.start, c.start + c.count - 1})) << label;
    } else {
      EXPECT_EQ(outcome.kind, RangeOutcome::Kind::WholeFile) << label;
    }
  }
}

TEST(Range, HeadersAndHeadOfEachAnswer) {
  struct HeaderCase {
    std::optional<std::string_view> range;
    std::uint64_t length;
    std::optional<std::string_view> etag;
    std::string_view reason;
    std::string headers;
  };
  const HeaderCase cases[] = {
      {std::nullopt, 1000, "abc", "OK",
       "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
       "ETag: \"abc\""},
      {"bytes=0-99", 1000, std::nullopt, "Partial Content",
       "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 100\r\n"
       "Content-Range: bytes 0-99/1000"},
      {"bytes=-5000", 1000, "v1", "Partial Content",
       "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
       "Content-Range: bytes 0-999/1000\r\nETag: \"v1\""},
      {"bytes=0-", 0, "v1", "Range Not Satisfiable", "Content-Range: bytes */0"},
      {"bytes=1000-", 1000, std::nullopt, "Range Not Satisfiable", "Content-Range: bytes */1000"},
      {"bytes=-5", 0, std::nullopt, "OK",
       "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 0"},
  };
  for (const HeaderCase& c : cases) {
    FileAnswerPlan plan = plan_file_answer(c.range, c.length, c.etag);
    EXPECT_EQ(plan.reason, c.reason) << c.headers;
    EXPECT_EQ(plan.headers, c.headers);
  }

  FileAnswerPlan partial = plan_file_answer("bytes=900-", 1000, "e");
  EXPECT_EQ(stream_head(partial),
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 100\r\n"
            "Content-Range: bytes 900-999/1000\r\nETag: \"e\"\r\n"
            "Connection: close\r\n\r\n");
}

}  // namespace
}  // namespace drive_core::webdav
