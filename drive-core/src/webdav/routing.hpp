#pragma once
// Where one request goes: its request line read, its method named, and its
// target sent to a fixed answer, to the local-only store or to the drive.
// Pure functions: no state, no I/O, thread-safe, never fail.

#include <optional>
#include <string_view>

#include "webdav/above_mount.hpp"
#include "webdav/answer.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {

// The first two words of the head's first line (split at ASCII white space),
// as views into the head: method "GET" and target "/" when missing.
struct RequestLine {
  std::string_view method;
  std::string_view target;
  bool operator==(const RequestLine&) const = default;
};
RequestLine parse_request_line(std::string_view head);

// The methods served; names compare exactly (upper case).
enum class Method { Get, Head, Put, Mkcol, Delete, Move, Lock, Unlock, Propfind, Proppatch, Options, Other };
Method method_named(std::string_view name);

// The methods and capabilities OPTIONS announces.
inline constexpr std::string_view kCapabilities =
    "DAV: 1, 2\r\n"
    "MS-Author-Via: DAV\r\n"
    "Allow: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS\r\n"
    "Public: GET, HEAD, PUT, DELETE, MKCOL, PROPFIND, MOVE, LOCK, UNLOCK, OPTIONS";

struct Route {
  enum class Kind {
    Answered,   // `answer` is the whole answer
    LocalOnly,  // a local-only name: the local-only store answers
    Drive,      // the method's drive operation answers
  };
  Kind kind;
  std::optional<Answer> answer;  // Answered only
  RequestPath path;              // LocalOnly and Drive
};

// OPTIONS on any target: 200 with the capabilities. A target outside the
// mount: a PROPFIND of a folder above the mount gets the server root's
// multistatus (207) when `above` is Listed, anything else 404. Under the
// mount: a local-only name goes to the local-only store (LOCK and UNLOCK
// excepted: they keep the lock table for every name), a method not served
// gets 405, the rest goes to the drive.
Route route_request(Method method, std::string_view target, std::string_view prefix, FoldersAboveMount above);

}  // namespace drive_core::webdav
