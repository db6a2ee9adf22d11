// Range values and the plan of a file answer (status, headers, byte span),
// and a file answer prepared on a worker thread.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crypto.hpp"
#include "webdav/file_sender.hpp"
#include "webdav/range.hpp"

namespace drive_core::webdav {
namespace {

// The largest length a file can report. Cases at this length check that computing a start, an
// inclusive end and a count stays inside 64 bits: "bytes=-1" of kMax must give start kMax - 1 and
// count 1.
constexpr std::uint64_t kMax = UINT64_MAX;

// One Range value, or none, with a file length and the expected plan. start is compared only for
// 206. count is compared for 200 and 206. For 416 neither is compared, because the plan must
// stream nothing.
struct Case {
  std::optional<std::string> range;
  std::uint64_t length;
  std::uint16_t status;
  std::uint64_t start;  // 206 only
  std::uint64_t count;  // 200 and 206
};

// Each case goes through both plan_file_answer and parse_range, and the two must agree. 206 pairs
// with a Range outcome, 200 with WholeFile, and 416 with Unsatisfiable. Trace: "bytes=-100" of
// 1000 is a suffix of 100, so start is 900, count is 100 and the inclusive end is 999. Malformed
// values, several ranges, another unit or "Bytes" fall back to the whole file with 200, never to
// an error.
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
      {"bytes=\xC2\xA0"
       "10-20\xE3\x80\x80",
       1000, 206, 10, 11},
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
  // The 64-bit edge cases differ in kind. An end of 18446744073709551615 is clamped to the file,
  // giving 206 for bytes 0-999. A start one past 64 bits cannot be read at all, so the header is
  // ignored and the answer is 200.
  for (const Case& c : cases) {
    // "(none)" marks a request without a Range header, so the failure messages of the three
    // absent-header cases can be told apart.
    const std::string label = c.range.value_or("(none)") + " of " + std::to_string(c.length);
    // plan_file_answer and parse_range take an optional view. It points into c.range, which lives
    // for the whole iteration.
    std::optional<std::string_view> value;
    if (c.range) value = *c.range;
    // No etag is passed, because this test checks only the status and the byte span. Headers are
    // checked in the next test.
    FileAnswerPlan plan = plan_file_answer(value, c.length, std::nullopt);
    EXPECT_EQ(plan.status, c.status) << label;
    // An unsatisfiable range streams no bytes. This also holds on an empty file, where "bytes=0-"
    // and "bytes=0-0" are 416 but "bytes=-5" is 200 with nothing sent.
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
      // The outcome's end is inclusive. For example, start 10 with count 11 is bytes 10 through
      // 20.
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

  // stream_head adds the status line with its reason, then Connection: close and the blank line
  // that ends the head. "bytes=900-" of 1000 gives 100 bytes, 900-999/1000.
  FileAnswerPlan partial = plan_file_answer("bytes=900-", 1000, "e");
  EXPECT_EQ(stream_head(partial),
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: 100\r\n"
            "Content-Range: bytes 900-999/1000\r\nETag: \"e\"\r\n"
            "Connection: close\r\n\r\n");
}

// A worker reads a small file at once; what it cannot answer without
// waiting (too long, not a regular file) is left to the pool, and a file
// that is not there fails as prepare_file does.
TEST(PrepareFileNow, ReadsSmallAnswersAndLeavesTheRestToThePool) {
  namespace fs = std::filesystem;
  // A fresh directory named with a random UUID, so separate runs do not meet each other's files.
  const fs::path dir = fs::temp_directory_path() / ("prepare-now-" + uuid_v4_simple());
  fs::create_directories(dir);
  std::string bytes(1000, '\0');
  // Byte i is 'a' + i % 26, so a body taken at the wrong offset shows as the wrong letters. For
  // example, byte 990 is 'c'.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  std::ofstream(dir / "empty", std::ios::binary).flush();
  // A FIFO is not a regular file. Its case expects no immediate answer, leaving it to the pool.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  // limit is the most bytes the worker may read on the spot. When answered is false, the outer
  // optional is empty.
  struct Case {
    const char* file;
    std::optional<std::string> range;
    std::size_t limit;
    bool answered;
    std::uint16_t status;
    std::string body;
  };
  // Traces: "bytes=990-" needs exactly 10 bytes, so limit 10 still answers. The whole file needs
  // 1000 bytes, so limit 999 does not. A 416 reads nothing, so it answers under any limit. The
  // empty file answers with limit 0.
  const Case cases[] = {
      {"f", std::nullopt, 4096, true, 200, bytes},
      {"f", "bytes=10-19", 4096, true, 206, bytes.substr(10, 10)},
      {"f", "bytes=990-", 10, true, 206, bytes.substr(990)},
      {"f", "bytes=5000-", 10, true, 416, ""},
      {"f", std::nullopt, 999, false, 0, ""},
      {"empty", std::nullopt, 0, true, 200, ""},
      {"fifo", std::nullopt, 4096, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.range.value_or("-") + " " + std::to_string(c.limit));
    // The result has two layers. An empty outer optional means "leave it to the pool"; an inner
    // error means the file could not be prepared.
    auto now = prepare_file_now(dir / c.file, "e", c.range, c.limit);
    ASSERT_EQ(now.has_value(), c.answered);
    if (!now) continue;
    ASSERT_TRUE(now->has_value()) << (*now).error().chain();
    const PreparedFile& prepared = **now;
    EXPECT_EQ(prepared.plan.status, c.status);
    // first is the number of bytes already read into buffer. Zero compares as an empty body
    // without reading buffer.
    EXPECT_EQ(prepared.first == 0 ? std::string() : std::string(prepared.buffer.get(), prepared.first), c.body);
    // The same plan as the pool's.
    auto pooled = prepare_file(dir / c.file, "e", c.range);
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->plan.headers, prepared.plan.headers);
  }
  // A missing file is answered at once, but as an error, just as prepare_file would fail for it.
  auto missing = prepare_file_now(dir / "absent", "e", std::nullopt, 4096);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace drive_core::webdav
