#pragma once
// What a PROPPATCH body names, found by scanning it as text rather than
// parsing it as XML, so that every body, well-formed or not, gets an answer
// (proppatch_multistatus in webdav/multistatus.hpp builds it).
//
// The scan:
//  1. Declarations: the text from the first "propertyupdate" up to the next
//     ">", split at Unicode white space; each piece starting with "xmlns",
//     trailing "/" removed.
//  2. Every element whose tag name (up to white space, "/" or ">") has the
//     local name "prop", up to the next closing tag whose text (up to ">")
//     has the local name "prop"; without that closing tag the scan ends.
//  3. Inside it, each "<" not followed by "/", "!" or "?" names a property
//     (up to white space, "/" or ">"); when "</name>" follows inside the
//     prop element the scan continues there, so values and nested elements
//     are passed over. Then on from that closing prop tag.
//
// Only what keeps the answer well-formed is reported: declarations that are
// one well-formed namespace attribute (xmlns or xmlns:{NCName}, a quoted value
// without "<", its own quote or a malformed reference; not the reserved
// prefixes or namespace names; each attribute once), and property names that
// are qualified XML names whose prefix is "D", "xml" or bound by a reported
// declaration, each once.
//
// Pure function; thread-safe. Work and memory are linear in the body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drive_core::webdav {

struct ProppatchNames {
  std::string declarations;             // each " name=value", verbatim, in body order
  std::vector<std::string> properties;  // in body order
  bool operator==(const ProppatchNames&) const = default;
};

// Only the first kMaxProppatchScan bytes of a body are examined (cut at a
// character boundary); the rest is as if the body ended there. Bytes that are
// not UTF-8 are replaced by U+FFFD first.
inline constexpr std::size_t kMaxProppatchScan = 1 << 20;

ProppatchNames scan_proppatch(std::string_view body);

}  // namespace drive_core::webdav
