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
// Work is linear in the body; memory is bounded (kProppatchStateBudget).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace drive_core::webdav {

struct ProppatchNames {
  std::string declarations;             // each " name=value", verbatim, in body order
  std::vector<std::string> properties;  // in body order
  bool operator==(const ProppatchNames&) const = default;
};

// The most the scan of one body may hold (names found, unanswered tags, the
// tag being read); a body that would need more is scanned as if it ended
// where the limit was reached. Ordinary bodies, even of many megabytes, need
// a small part of it: the body itself is never held.
inline constexpr std::size_t kProppatchStateBudget = 16 << 20;

// Scans a body given in pieces, split anywhere, with the result of scanning
// it whole. Bytes that are not UTF-8 are replaced by U+FFFD first. Not
// thread-safe; one request owns it.
class ProppatchScanner {
 public:
  ProppatchScanner();
  ~ProppatchScanner();
  ProppatchScanner(ProppatchScanner&&) noexcept;
  ProppatchScanner& operator=(ProppatchScanner&&) noexcept;
  ProppatchScanner(const ProppatchScanner&) = delete;
  ProppatchScanner& operator=(const ProppatchScanner&) = delete;

  // The next bytes of the body.
  void feed(std::string_view bytes);
  // The body has ended: what it names. Call once.
  ProppatchNames finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole body at once.
ProppatchNames scan_proppatch(std::string_view body);

}  // namespace drive_core::webdav
