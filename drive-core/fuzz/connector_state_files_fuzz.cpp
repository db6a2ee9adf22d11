// Reads arbitrary connector state files (the SlabSmith cursor, the Slab
// Inventory hashes, the LT3Raptor cursor and file hashes) and checks that
// what is read is written back and read again unchanged.
//
// Input: one selector byte, then the file's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "lt3raptor/sent.hpp"
#include "slabsmith/cursor.hpp"
#include "taglio/sent.hpp"

using namespace drive_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto cursor = slabsmith::decode_cursor(text)) {
        (void)slabsmith::is_usable(*cursor);
        auto again = slabsmith::decode_cursor(slabsmith::encode_cursor(*cursor));
        check(again && *again == *cursor, "a SlabSmith cursor reads back");
      }
      break;
    case 1: {
      const taglio::Sent sent = taglio::decode_sent(text);
      check(taglio::decode_sent(taglio::encode_sent(sent)) == sent, "Slab Inventory hashes read back");
      break;
    }
    case 2: {
      const lt3raptor::Sent sent = lt3raptor::parse_sent(text);
      const lt3raptor::Sent again = lt3raptor::parse_sent(lt3raptor::render_sent(sent));
      check(again.cursor == sent.cursor && again.files == sent.files, "an LT3Raptor state reads back");
      break;
    }
  }
  return 0;
}
