// Reads arbitrary "Range" values against arbitrary file lengths and checks
// what every outcome and answer plan promises.
//
// Input: 8 bytes of file length (little endian; the top bits of the first
// byte pick a small length instead, so ranges inside the file are common),
// then the value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz_check.hpp"
#include "webdav/range.hpp"
#include "text.hpp"

namespace {

using namespace drive_core::webdav;
using Kind = RangeOutcome::Kind;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | data[i];
  if ((data[0] & 0xC0) == 0) length &= 0xFFFF;  // three inputs in four: a small file
  const std::string_view value(reinterpret_cast<const char*>(data) + 8, size - 8);

  const RangeOutcome outcome = parse_range(value, length);
  switch (outcome.kind) {
    case Kind::Range: check(outcome.start <= outcome.end && outcome.end < length, "range inside the file"); break;
    case Kind::Unsatisfiable:
      check(drive_core::trim_white_space(value).starts_with("bytes="), "only byte ranges are refused");
      break;
    case Kind::WholeFile: check(outcome.start == 0 && outcome.end == 0, "whole file carries no span"); break;
  }

  // White space around the value and a second range never matter the same way.
  check(parse_range(" \t" + std::string(value) + "\xE3\x80\x80", length) == outcome, "value is trimmed");
  const std::string two = std::string(value) + ",0-0";
  if (drive_core::trim_white_space(two).starts_with("bytes=")) {
    check(parse_range(two, length).kind == Kind::WholeFile, "several ranges mean the whole file");
  }
  check(parse_range(std::nullopt, length).kind == Kind::WholeFile, "no value means the whole file");

  const FileAnswerPlan plan = plan_file_answer(value, length, "etag");
  switch (outcome.kind) {
    case Kind::WholeFile:
      check(plan.status == 200 && plan.start == 0 && plan.count == length, "200 sends every byte");
      check(plan.headers.find("Content-Range") == std::string::npos, "200 has no Content-Range");
      break;
    case Kind::Range:
      check(plan.status == 206 && plan.start == outcome.start && plan.count == outcome.end - outcome.start + 1,
            "206 sends the range");
      check(plan.headers.find(fmt::format("\r\nContent-Range: bytes {}-{}/{}\r\n", outcome.start, outcome.end,
                                          length)) != std::string::npos,
            "206 names the range");
      break;
    case Kind::Unsatisfiable:
      check(plan.status == 416 && plan.count == 0 && !plan.streamed(), "416 sends nothing");
      check(plan.headers == fmt::format("Content-Range: bytes */{}", length), "416 names the length");
      break;
  }
  if (plan.streamed()) {
    check(plan.headers.find(fmt::format("\r\nContent-Length: {}\r\n", plan.count)) != std::string::npos,
          "length of what is sent");
    check(plan.headers.ends_with("\r\nETag: \"etag\""), "etag last");
    const std::string head = stream_head(plan);
    check(head.starts_with(fmt::format("HTTP/1.1 {} ", plan.status)) && head.ends_with("\r\nConnection: close\r\n\r\n"),
          "stream head");
  }
  return 0;
}
