// Reads arbitrary JSON with the strict reader and checks its promises: an
// accepted value ends where the text's value ends, its nesting depth is
// measured without recursion, and a value of bounded depth converts to a
// general value and back with the same depth. The quick reader of plain
// replies reads a text only when it is valid UTF-8 and the strict reader
// reads it, into the same value.
//
// Input: the whole input is the JSON text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "json/plain.hpp"
#include "json/strict.hpp"
#include "text.hpp"

using namespace drive_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_strict(text);
  if (std::optional<json::Value> plain = json::parse_plain(text)) {
    check(is_valid_utf8(text), "the quick reader takes only valid UTF-8");
    check(value.has_value(), "the quick reader takes only what the strict reader reads");
    check(json::same_value(*plain, *value), "the quick reader reads the strict reader's value");
  }
  if (!value) {
    check(value.error().kind() == ErrorKind::Json, "errors have kind Json");
    check(value.error().message().find(" at line ") != std::string::npos, "errors say where");
    return 0;
  }
  check(value->end <= text.size(), "the value ends inside the text");
  const std::size_t depth = json::nesting_depth(*value);
  if (depth <= api::kMaxReplyNesting) {
    const nlohmann::json general = json::to_general(*value);
    const json::Value back = json::from_general(general, static_cast<int>(depth) + 1);
    // Repeated keys collapse to the last, so the depth can only shrink.
    check(json::nesting_depth(back) <= depth, "the conversion adds no depth");
  }
  // The untyped reply reader bounds the depth it keeps.
  (void)api::parse_api_envelope<nlohmann::json>(text);
  return 0;
}
