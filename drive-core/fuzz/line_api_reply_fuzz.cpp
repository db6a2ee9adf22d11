// Applies the connectors' reply rule to arbitrary bodies and statuses, then
// reads the data as a slab sync reply: nothing crashes however the body is
// nested, and success needs a 2xx status.
//
// Input: two bytes of status (100 + value mod 500), then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connectors/line_api.hpp"
#include "fuzz_check.hpp"
#include "slabsmith/sync_reply.hpp"

using namespace drive_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | data[1] << 8) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto reply = connectors::read_line_api_reply(connectors::kSlabSmithLabel, status, body);
  if (!reply) {
    check(reply.error().message().starts_with("SlabSmith line API "), "errors name the connector");
    return 0;
  }
  check(status >= 200 && status <= 299, "success needs a 2xx status");
  (void)slabsmith::read_sync_reply(*reply);
  (void)reply->dump();  // what a caller may do with the data
  return 0;
}
