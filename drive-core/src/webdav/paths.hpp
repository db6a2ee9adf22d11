#pragma once
// Request targets and drive paths of the WebDAV server: the mount prefix,
// the mapping of a request target (or a Destination value) to a drive path,
// the hrefs written back, and the split of a drive path into parent and name.
//
// Pure functions over texts: no state, no I/O, thread-safe, never fail.
// "Nothing" (an empty optional) means the text is not a drive path.
//
// A drive path is relative, "/"-separated, without a leading "/"; the drive's
// root is "". Every function that takes the mount prefix ("/drive/{token}")
// first removes all trailing "/" from it.
//
// The mount token is the only secret of the loopback server: nothing these
// functions return for a target outside the prefix contains it.

#include <optional>
#include <string>
#include <string_view>

namespace drive_core::webdav {

// "/drive/{token}".
std::string mount_prefix(std::string_view token);

// The target up to, not including, the first "?" or "#".
std::string_view cut_query(std::string_view target);

// The drive path a request target (origin form "/...", or an absolute URL as
// a Destination carries) names under the prefix, or nothing:
//  - an absolute URL contributes its path, dot segments resolved;
//  - "%XX" (either case) decodes to its byte, any other "%" stays; the
//    result must be valid UTF-8;
//  - the prefix itself (with or without "/") is the root "";
//  - anything not under "prefix/" is nothing, "prefix" + other text too;
//  - a "\" or NUL, or a segment "." or "..", anywhere below the prefix is
//    nothing;
//  - leading "/" are removed; empty segments and a trailing "/" stay.
std::optional<std::string> request_drive_path(std::string_view target, std::string_view prefix);

// All trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view path);

// A request's drive path with its parent and name, as the handler uses them.
struct RequestPath {
  std::string path;    // trailing "/" removed
  std::string parent;  // path_parent(path)
  std::string name;    // path_file_name(path)
  bool operator==(const RequestPath&) const = default;
};

// request_drive_path, then trailing "/" removed before the parent and name
// are derived, so a client's "MKCOL /drive/{token}/Jobs/" creates "Jobs" in
// the root rather than a folder with an empty name inside "Jobs". Use it for
// the request target and for the Destination header alike.
std::optional<RequestPath> resolve_request_path(std::string_view target, std::string_view prefix);

// True when the target (cut at "?"/"#", not decoded, trailing "/" removed)
// names a folder above the prefix: "" or "/", and "/drive". The prefix itself
// is not above itself. Only whole segments count, so a piece of the token
// ("/drive/3f") never is.
bool is_mount_ancestor(std::string_view target, std::string_view prefix);

// The text after the last "/"; the whole path when it has none.
std::string path_file_name(std::string_view path);

// The text before the last "/"; empty when there is none or when the last
// "/" is the first character.
std::string path_parent(std::string_view path);

// The href of a drive path: "{prefix}/" for the root, else
// "{prefix}/{segments}" with each segment percent-encoded (ASCII letters,
// digits and "-._~" kept, every other byte as "%XX", upper-case hex).
// Not yet escaped for XML.
std::string drive_href(std::string_view prefix, std::string_view path);

}  // namespace drive_core::webdav
