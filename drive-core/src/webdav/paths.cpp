/*
 * Maps request targets and Destination values to drive paths, and drive paths back to hrefs.
 * request_drive_path reads the URL or cuts the query, percent-decodes, checks the prefix and then
 * checks each segment. resolve_request_path builds on it with path_parent and path_file_name,
 * while drive_href encodes the other way. is_mount_ancestor works on the raw target with no
 * decoding.
 */
#include "webdav/paths.hpp"

#include "text.hpp"
#include "url/url.hpp"

namespace drive_core::webdav {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

std::string_view trim_prefix(std::string_view prefix) { return strip_trailing_slashes(prefix); }

// How a request target or Destination is read as an absolute URL: any
// scheme's path counts, and the host is only checked for its shape.
constexpr url::ReadOptions kTargetReading{.hosts = url::Hosts::AsWritten, .other_schemes = url::OtherSchemes::Read};

}  // namespace

std::string mount_prefix(std::string_view token) { return "/drive/" + std::string(token); }

std::string_view cut_query(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> request_drive_path(std::string_view target, std::string_view prefix) {
  // Trimming lets a prefix given as "/drive/t/" match the same targets as "/drive/t".
  prefix = trim_prefix(prefix);

  // An absolute URL (a Destination) contributes its path; anything else is
  // in origin form and counts up to its query.
  std::string raw;
  // Only a target that has a scheme is parsed as a URL, and a parse failure means nothing.
  if (url::url_scheme(target)) {
    std::optional<url::Url> read = url::read_url(target, kTargetReading);
    if (!read) return std::nullopt;
    raw = std::move(read->path);
  } else {
    raw = std::string(cut_query(target));
  }

  // Decoding runs before the prefix test, so a percent-encoded prefix still matches and an encoded
  // "/" acts as a separator.
  std::string decoded = url::percent_decode(raw);
  if (!is_valid_utf8(decoded)) return std::nullopt;

  std::string_view text = decoded;
  // With prefix "/drive/t", both "/drive/t" and "/drive/t/" give the root "".
  if (text == prefix || (text.size() == prefix.size() + 1 && text.starts_with(prefix) && text.back() == '/')) {
    return std::string();
  }
  // This rejects "/drive/tx", because the byte right after the prefix must be "/".
  if (text.size() <= prefix.size() || !text.starts_with(prefix) || text[prefix.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(prefix.size() + 1);
  // The explicit length 2 puts the NUL byte into the search set, which a plain literal would end
  // before.
  if (rest.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return std::nullopt;

  std::size_t start = 0;
  // Every segment is tested, the last included, so "a/../b" and "a/." fail while the empty
  // segments in "a//b" pass.
  for (;;) {
    std::size_t end = rest.find('/', start);
    std::string_view segment = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

std::optional<RequestPath> resolve_request_path(std::string_view target, std::string_view prefix) {
  std::optional<std::string> path = request_drive_path(target, prefix);
  if (!path) return std::nullopt;
  RequestPath out;
  // Example: "Jobs/" gives path "Jobs", parent "" and name "Jobs".
  out.path = std::string(strip_trailing_slashes(*path));
  out.parent = path_parent(out.path);
  out.name = path_file_name(out.path);
  return out;
}

bool is_mount_ancestor(std::string_view target, std::string_view prefix) {
  prefix = trim_prefix(prefix);
  std::string_view t = strip_trailing_slashes(cut_query(target));
  if (t.empty()) return true;
  if (t == prefix) return false;
  // With prefix "/drive/t", "/drive" passes because prefix[6] is "/". "/dr" fails because
  // prefix[3] is "i", not "/".
  return prefix.size() > t.size() && prefix.starts_with(t) && prefix[t.size()] == '/';
}

std::string path_file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string path_parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Example: "/a" gives "", "a/b" gives "a" and "a" gives "".
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::string drive_href(std::string_view prefix, std::string_view path) {
  std::string href(trim_prefix(prefix));
  href += '/';
  for (unsigned char c : path) {
    // The test matches the table that multistatus.cpp uses for its hrefs, so both write the same
    // bytes.
    if (c == '/' || is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      href += static_cast<char>(c);
    } else {
      href += '%';
      // The high nibble comes first, so a space (0x20) becomes "%20" and 0xC3 becomes "%C3".
      href += kHex[c >> 4];
      href += kHex[c & 0x0F];
    }
  }
  return href;
}

}  // namespace drive_core::webdav
