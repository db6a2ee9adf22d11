#pragma once
// The release manifest "latest.json" and the decision whether it offers an
// update. Pure functions; thread-safe.
//
// The manifest is one JSON object:
//   {"version": "1.0.22",                      semantic version, required
//    "notes": "Faster listings",               optional text
//    "pub_date": "2026-12-01T10:00:00Z",       optional RFC 3339 date-time
//    "platforms": {"linux-x86_64": {"url": "https://…/package.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
// Other keys are skipped; a key given twice fails. The entry for the running
// platform is required and its package URL must be https.

#include <optional>
#include <string>
#include <string_view>

#include "dates.hpp"
#include "error.hpp"
#include "update/version.hpp"

namespace corvane::update {

struct Release {
  std::string version_text;  // as the manifest wrote it
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // base64 of the minisign signature file
};

// Reads the manifest and picks this platform's entry. Errors (kind Json for
// the JSON shape, Other for a value out of its form) begin with
// "invalid release manifest: ".
drive_core::Result<Release> parse_manifest(std::string_view text, std::string_view platform);

// The release to offer: only one strictly newer than the running version.
std::optional<Release> offered_release(Release release, const Version& running);

// The "pub_date" rule: an RFC 3339 date-time ("2026-12-01T10:00:00Z",
// "2026-12-01T10:00:00.5+01:00"; 't' and 'z' may be lower case), checked by
// the program's date module (dates.hpp).
using drive_core::is_rfc3339_date_time;

}  // namespace corvane::update
