/*
 * Decides where a request goes before any drive work. parse_request_line takes method and target
 * from the head, method_named maps the method onto the enum, and route_request combines both with
 * the mount prefix. The result is a fixed answer, the local-only store or the drive.
 */
#include "webdav/routing.hpp"

#include <array>
#include <utility>

#include "text.hpp"
#include "webdav/local_only_names.hpp"
#include "webdav/multistatus.hpp"

namespace drive_core::webdav {
namespace {

// A name absent from this table, "get" in lower case included, becomes Method::Other.
constexpr std::array<std::pair<std::string_view, Method>, 11> kMethods{{
    {"GET", Method::Get},
    {"HEAD", Method::Head},
    {"PUT", Method::Put},
    {"MKCOL", Method::Mkcol},
    {"DELETE", Method::Delete},
    {"MOVE", Method::Move},
    {"LOCK", Method::Lock},
    {"UNLOCK", Method::Unlock},
    {"PROPFIND", Method::Propfind},
    {"PROPPATCH", Method::Proppatch},
    {"OPTIONS", Method::Options},
}};

Route answered(Answer answer) { return Route{Route::Kind::Answered, std::move(answer), {}}; }

}  // namespace

RequestLine parse_request_line(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  std::string_view words[2];
  std::size_t count = 0;
  std::size_t i = 0;
  // count < 2 stops after the target, so the protocol word is never split out. For "  MOVE  /a
  // HTTP/1.1" the words are "MOVE" and "/a".
  while (i < line.size() && count < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words[count++] = line.substr(start, i - start);
  }
  return RequestLine{count > 0 ? words[0] : "GET", count > 1 ? words[1] : "/"};
}

Method method_named(std::string_view name) {
  for (const auto& [text, method] : kMethods) {
    if (text == name) return method;
  }
  return Method::Other;
}

Route route_request(Method method, std::string_view target, std::string_view prefix, FoldersAboveMount above) {
  // OPTIONS is answered before the path is resolved, so targets outside the mount also get 200.
  if (method == Method::Options) {
    return answered(Answer(200, "OK", AnswerText::constant(kCapabilities)));
  }
  std::optional<RequestPath> path = resolve_request_path(target, prefix);
  if (!path) {
    if (above == FoldersAboveMount::Listed && method == Method::Propfind && is_mount_ancestor(target, prefix)) {
      return answered(Answer::multistatus(server_root_multistatus(target)));
    }
    return answered(Answer::empty(404, "Not Found"));
  }
  // The local-only check precedes the 405 check, so an unknown method on a local-only name still
  // reaches the local-only store.
  if (is_local_only_name(path->name) && method != Method::Lock && method != Method::Unlock) {
    return Route{Route::Kind::LocalOnly, std::nullopt, std::move(*path)};
  }
  if (method == Method::Other) return answered(Answer::empty(405, "Method Not Allowed"));
  return Route{Route::Kind::Drive, std::nullopt, std::move(*path)};
}

}  // namespace drive_core::webdav
