// Whatever the fast reader of stored entries accepts, the general reader
// reads the same way.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "api/canonical_node.hpp"
#include "api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto fast = drive_core::api::read_canonical_node(text);
  if (!fast) return 0;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  auto general = drive_core::api::DriveNode::from_json_value(parsed);
  if (!general || !(*general == *fast)) std::abort();
  return 0;
}
