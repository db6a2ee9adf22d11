// Maps arbitrary request targets (as sent, and inside an absolute URL as a
// Destination carries them) and checks what a drive path promises: no dot
// segment, NUL or backslash ever gets through, hrefs map back to the same
// path, the parent/name split rebuilds the path, nothing outside the mount
// prefix shows the token, and every XML built from the path is well-formed.
//
// Input: the whole input is the target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text.hpp"
#include "webdav/multistatus.hpp"
#include "webdav/paths.hpp"
#include "xml_check.hpp"

namespace {

using namespace drive_core::webdav;

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kPrefix = "/drive/" + kToken;

void check_path(std::string_view target) {
  const std::optional<std::string> path = request_drive_path(target, kPrefix);
  const std::optional<RequestPath> resolved = resolve_request_path(target, kPrefix);
  check(path.has_value() == resolved.has_value(), "resolve maps exactly what request_drive_path maps");

  if (is_mount_ancestor(target, kPrefix)) {
    check(!path, "a folder above the mount is no drive path");
    const std::string root = server_root_multistatus(target);
    check(root.find(kToken) == std::string::npos, "the answer above the mount never shows the token");
    check(drive_fuzz::xml_document_ok(root), "server root answer is well-formed");
  }
  if (!path) return;

  const std::string& p = *path;
  check(drive_core::is_valid_utf8(p), "drive path is UTF-8");
  check(p.find('\0') == std::string::npos && p.find('\\') == std::string::npos, "no NUL or backslash");
  check(!p.starts_with("/"), "no leading slash");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = p.find('/', start);
    std::string_view segment = std::string_view(p).substr(start, end == std::string::npos ? end : end - start);
    check(segment != "." && segment != "..", "no dot segment");
    if (end == std::string::npos) break;
    start = end + 1;
  }

  check(request_drive_path(drive_href(kPrefix, p), kPrefix) == path, "href maps back to the path");
  check(request_drive_path("http://127.0.0.1:17817" + drive_href(kPrefix, p), kPrefix) == path,
        "absolute href maps back to the path");

  const RequestPath& r = *resolved;
  check(!r.path.ends_with("/") && r.path == strip_trailing_slashes(p), "resolved path has no trailing slash");
  check(r.name.find('/') == std::string::npos, "name is one segment");
  check((r.parent.empty() ? r.name : r.parent + "/" + r.name) == r.path, "parent and name rebuild the path");

  EntryProps props{
      .path = p, .is_folder = (p.size() & 1) != 0, .size = p.size(), .etag = p, .modified = p, .created = p};
  check(drive_fuzz::xml_document_ok(resource_multistatus(propfind_entry(props, kPrefix))), "entry is well-formed");
  check(drive_fuzz::xml_document_ok(lock_discovery_body(target, p)), "lock body is well-formed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  check_path(target);
  check_path("http://127.0.0.1:17817" + std::string(target));
  check_path(kPrefix + "/" + std::string(target));
  return 0;
}
