// Reads arbitrary release manifests and checks what an accepted one
// promises: a version that reads again the same, an https package address
// without blanks or control characters, a non-empty signature, and an
// offer only for a strictly newer version.
//
// Input: the whole input is the manifest text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_url.hpp"
#include "fuzz_check.hpp"
#include "update/manifest.hpp"

using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = parse_manifest(text, "linux-x86_64");
  if (!release) {
    check(release.error().chain().starts_with("invalid release manifest: "), "errors begin with the prefix");
    return 0;
  }
  auto version = parse_version(release->version_text);
  check(version && compare(*version, release->version) == std::weak_ordering::equivalent, "the version reads again");
  const auto url = corvane::parse_url(release->url);
  check(release->url.starts_with("https://") && url && url->scheme == "https" && !url->host.empty(),
        "an https package address");
  for (char c : release->url) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '\\', "printable");
  check(!release->signature.empty(), "a signature");
  if (release->pub_date) check(is_rfc3339_date_time(*release->pub_date), "an RFC 3339 date");

  const Version running{1, 0, 21, {}, {}};
  const bool offered = offered_release(*release, running).has_value();
  check(offered == (compare(release->version, running) == std::weak_ordering::greater), "only newer is offered");
  return 0;
}
