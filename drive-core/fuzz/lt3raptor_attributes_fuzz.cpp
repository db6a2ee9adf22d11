// Reads arbitrary LT3Raptor attribute texts with the lenient readers every
// part of the connector shares: nothing fails or crashes.
//
// Input: the whole input is the stored attributes text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "lt3raptor/attributes.hpp"
#include "lt3raptor/job_record.hpp"
#include "lt3raptor/lookups.hpp"

using namespace drive_core::lt3raptor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text(std::in_place, reinterpret_cast<const char*>(data), size);
  const Json value = parse_attributes(text);
  (void)as_i64(member(value, "id"));
  (void)as_number(at_path(value, {"export", "width"}));
  (void)is_true(member(value, "archived"));
  const Json trimmed = trimmed_text_or_null(member(value, "name"));
  check(trimmed.is_null() || trimmed.is_string(), "text or null");
  (void)decode_cutout_attributes(member(value, "cutoutType"));
  (void)read_style_set(value);
  std::unordered_map<std::string, std::string> users;
  collect_user_names(value, users);
  return 0;
}
