// Reads arbitrary reply texts with the direct reader of plain replies and
// checks its promise: whenever it reads a text as an entry, a listing page
// or a change-feed page, the general reply reader reads the same text into
// an equal envelope, and the text is valid UTF-8 (so that replies need no
// check before it reads them).
//
// Input: the whole input is the reply text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/plain_reply.hpp"
#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

using namespace drive_core;

namespace {

template <typename T>
void check_against_general(std::string_view text) {
  const std::optional<api::ApiEnvelope<T>> direct = api::read_plain_reply<T>(text);
  if (!direct) return;
  const Result<api::ApiEnvelope<T>> general = api::parse_api_envelope<T>(text);
  check(is_valid_utf8(text), "the direct reader reads only valid UTF-8");
  check(general.has_value(), "the direct reader reads only what the general reader reads");
  check(*general == *direct, "the direct reader reads the general reader's envelope");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_against_general<api::DriveNode>(text);
  check_against_general<api::TreeResponse>(text);
  check_against_general<api::ChangesResponse>(text);
  return 0;
}
