// Answers arbitrary PROPPATCH bodies and checks that the answer is always a
// well-formed XML document with namespace prefixes bound, that every echoed
// property was named in the body and appears once, and that only namespace
// declarations are copied; and that a body scanned in two pieces gives
// what it gives whole.
//
// Input: the whole input is the body. The first byte also picks the drive
// path, so hrefs with odd characters are covered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/proppatch_scan.hpp"
#include "xml_check.hpp"

namespace {

using namespace drive_core::webdav;

const std::string kPrefix = "/drive/0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const char* const kPaths[] = {"", "a.txt", "Jobs/a&b <1>.txt", "x/\"'/"};
  const char* path = kPaths[size == 0 ? 0 : data[0] % 4];

  const std::string answer = proppatch_multistatus(path, body, kPrefix);
  check(drive_fuzz::xml_document_ok(answer), "answer is well-formed XML with bound prefixes");
  check(answer.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus"), "answer template");

  const ProppatchNames names = scan_proppatch(body);
  // The same body in two pieces, cut anywhere (inside a character too).
  const std::size_t cut = size == 0 ? 0 : data[size - 1] % (size + 1);
  ProppatchScanner pieces;
  pieces.feed(body.substr(0, cut));
  pieces.feed(body.substr(cut));
  check(pieces.finish() == names, "a body in pieces names what it names whole");
  const std::string text = drive_core::utf8_lossy(body);
  std::set<std::string> seen;
  for (const std::string& name : names.properties) {
    check(seen.insert(name).second, "each property once");
    check(drive_fuzz::xml_name_ok(name), "property name is a name");
    check(text.find("<" + name) != std::string::npos, "property was named in the body");
    check(answer.find("<" + name + "/>") != std::string::npos, "property is echoed");
  }
  std::string_view decls = names.declarations;
  while (!decls.empty()) {
    check(decls.starts_with(" xmlns"), "only namespace declarations are copied");
    std::size_t next = decls.find(' ', 1);
    std::string_view one = decls.substr(0, next);
    check(text.find(one.substr(1)) != std::string::npos, "declaration comes from the body");
    decls = next == std::string_view::npos ? std::string_view() : decls.substr(next);
  }
  return 0;
}
