#pragma once
// Reading the "net use" listing of the drive-mapping stand-in (tools/net)
// in end-to-end tests. Pure.

#include <optional>
#include <string>

namespace corvane::testing {

// The GVfs address of the drive mapped from our loopback WebDAV server:
// \\127.0.0.1@{port}\drive\{token} in the listing gives
// dav://127.0.0.1:{port}/drive/{token}/. None when the listing has no such
// mapping.
inline std::optional<std::string> mapped_dav_url(const std::string& listing) {
  const auto start = listing.find("\\\\127.0.0.1@");
  if (start == std::string::npos) return std::nullopt;
  std::string unc = listing.substr(start + 2, listing.find_first_of(" \r\n", start) - start - 2);
  for (char& c : unc) c = c == '\\' ? '/' : c;
  return "dav://" + unc.replace(unc.find('@'), 1, ":") + "/";
}

}  // namespace corvane::testing
