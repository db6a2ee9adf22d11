/*
 * Turns a request's Range value into an answer for a file download. parse_range decides between
 * the whole file, an unsatisfiable request and one inclusive byte range. plan_file_answer maps
 * that outcome to status 200, 206 or 416, with its header lines and the span of bytes to copy.
 * stream_head then renders the status line and headers for a streamed answer.
 */
#include "webdav/range.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "webdav/request_head.hpp"

namespace drive_core::webdav {

RangeOutcome parse_range(std::optional<std::string_view> value, std::uint64_t length) {
  using Kind = RangeOutcome::Kind;
  const RangeOutcome whole{};
  if (!value) return whole;

  std::string_view text = trim_white_space(*value);
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return whole;  // also every text shorter than 6 bytes
  std::string_view ranges = text.substr(kUnit.size());
  if (ranges.find(',') != std::string_view::npos) return whole;  // never multipart, never the first
  std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trim_white_space(ranges.substr(0, dash));
  std::string_view last = trim_white_space(ranges.substr(dash + 1));

  std::optional<std::uint64_t> a, b;
  if (!first.empty() && !(a = parse_unsigned(first, 10))) return whole;
  if (!last.empty() && !(b = parse_unsigned(last, 10))) return whole;

  std::uint64_t start, end;
  if (a) {
    start = *a;
    // With an empty file the end is set to 0, so the start check below answers 416 for any
    // explicit start.
    if (length == 0) {
      end = 0;
    } else {
      // For a 100-byte file, "bytes=10-500" clamps the end to min(500, 99) = 99, giving 10..99.
      end = b ? std::min(*b, length - 1) : length - 1;
    }
  } else {
    if (!b || length == 0) return whole;
    // For a 100-byte file, "-30" gives 70..99 and "-200" gives 0..99, while "-0" gives start 100,
    // which is 416 below.
    start = *b > length ? 0 : length - *b;  // "-0" starts past the end
    end = length - 1;
  }

  // A reversed range such as "bytes=50-10" has end < start and is also answered with 416.
  if (start >= length || end < start) return {Kind::Unsatisfiable, 0, 0};
  return {Kind::Range, start, end};
}

FileAnswerPlan plan_file_answer(std::optional<std::string_view> range, std::uint64_t length,
                                std::optional<std::string_view> etag) {
  FileAnswerPlan plan;
  RangeOutcome outcome = parse_range(range, length);
  if (outcome.kind == RangeOutcome::Kind::Unsatisfiable) {
    plan.status = 416;
    plan.reason = "Range Not Satisfiable";
    plan.headers = fmt::format("Content-Range: bytes */{}", length);
    return plan;
  }

  const bool partial = outcome.kind == RangeOutcome::Kind::Range;
  plan.status = partial ? 206 : 200;
  plan.reason = partial ? "Partial Content" : "OK";
  plan.start = partial ? outcome.start : 0;
  // Both ends are included, so 10..99 copies 90 bytes, and the Content-Range end below is start +
  // count - 1 = 99 again.
  plan.count = partial ? outcome.end - outcome.start + 1 : length;
  plan.headers =
      fmt::format("Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nContent-Length: {}", plan.count);
  if (partial) {
    plan.headers += fmt::format("\r\nContent-Range: bytes {}-{}/{}", plan.start, plan.start + plan.count - 1, length);
  }
  if (etag) plan.headers += fmt::format("\r\nETag: \"{}\"", *etag);
  return plan;
}

std::string stream_head(const FileAnswerPlan& plan) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}\r\nConnection: close\r\n\r\n", plan.status, plan.reason, plan.headers);
}

}  // namespace drive_core::webdav
