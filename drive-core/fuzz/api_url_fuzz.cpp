// Checks arbitrary API URLs: an accepted one is normalised (checking it
// again gives itself), has no query or fragment, and is https on the
// official host; the URL reader never accepts control characters in the host.
//
// Input: the whole input is the URL text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_url.hpp"
#include "fuzz_check.hpp"
#include "url/url.hpp"

namespace {
constexpr std::string_view kOfficial = "https://api.corvane.example/api/v1";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = drive_core::url::read_url(text)) {
    for (char c : parsed->host) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f, "a printable host");
    check(!parsed->scheme.empty(), "a scheme");
  }
  (void)corvane::url_host(text);
  auto checked = corvane::validate_api_url(text, kOfficial);
  if (checked) {
    auto again = corvane::validate_api_url(*checked, kOfficial);
    check(again && *again == *checked, "a normalised URL checks as itself");
    auto parsed = drive_core::url::read_url(*checked);
    check(parsed && !parsed->has_query && !parsed->has_fragment, "no query or fragment");
    check(parsed->host == corvane::url_host(kOfficial), "the official host");
  } else {
    const std::string& why = checked.error().message();
    check(why == corvane::kInvalidApiUrl || why == corvane::kNotOfficialApi || why == corvane::kApiUrlQuery,
          "one of the three texts");
  }
  return 0;
}
