// Reads arbitrary minisign key settings, key lines and signature files (as
// text and as base64) and checks that nothing arbitrary verifies against a
// fixed key.
//
// Input: one selector byte, then the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/minisign.hpp"

using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto key = parse_public_key_setting(text);
      if (key) check(key_id_text(key->key_id).size() == 16, "a key id of 16 hex digits");
      break;
    }
    case 1: (void)parse_public_key_line(text); break;
    case 2:
    case 3: {
      auto signature = data[0] % 4 == 2 ? parse_signature(text) : parse_signature_base64(text);
      if (signature) {
        PublicKey key;
        key.key_id = signature->key_id;  // the key id matches; the key itself is all zero
        check(!verify_bytes("package", *signature, key), "an arbitrary signature never verifies");
      }
      break;
    }
  }
  return 0;
}
