#include "webdav/paths.hpp"

#include <vector>

#include "crypto.hpp"
#include "text.hpp"

namespace drive_core::webdav {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_prefix(std::string_view prefix) { return strip_trailing_slashes(prefix); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// --- The path of an absolute URL, as the URL standard's basic parser leaves
// it (without a base URL). Only what decides the path is followed: the
// scheme, the authority's extent and a light check of it, backslashes as
// separators in special schemes, and dot segments ("." and ".." also as
// "%2e" in any case). Characters the standard would percent-encode are left
// as they are: the caller decodes right after, so encoding first would not
// change the result.

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// "/"-rooted path with dot segments resolved.
std::string resolve_dot_segments(std::string_view path) {
  // path starts with "/"; each piece after a "/" is one segment.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    bool last = end == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  std::string result;
  for (std::string_view segment : out) {
    result += '/';
    result += segment;
  }
  if (result.empty()) result = "/";
  return result;
}

bool is_forbidden_host_char(unsigned char c, bool domain) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      break;
  }
  return domain && (c < 0x20 || c == '%' || c == 0x7F);
}

// Checks "userinfo@host:port" far enough that a text no URL parser accepts
// is refused: the host must be an IPv6 literal in brackets or free of the
// forbidden characters, non-empty for special schemes, and the port decimal
// and at most 65535.
bool valid_authority(std::string_view authority, bool special) {
  std::size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host_port.substr(1, close - 1)) {
      if (hex_value(static_cast<unsigned char>(c)) < 0 && c != ':' && c != '.') return false;
    }
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host_port.rfind(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    std::string decoded = special ? percent_decode(host) : std::string(host);
    for (unsigned char c : decoded) {
      if (is_forbidden_host_char(c, special)) return false;
    }
  }
  if (special && host.empty()) return false;
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

enum class UrlKind { NotUrl, Invalid, Url };

struct UrlPath {
  UrlKind kind = UrlKind::NotUrl;
  std::string path;
};

UrlPath absolute_url_path(std::string_view target) {
  // Leading and trailing C0 controls and blanks go; tabs and line breaks
  // anywhere are removed.
  std::size_t first = 0, last = target.size();
  while (first < last && static_cast<unsigned char>(target[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(target[last - 1]) <= 0x20) --last;
  std::string input;
  for (char c : target.substr(first, last - first)) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  std::size_t i = 0;
  if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) return {};
  while (i < input.size()) {
    unsigned char c = static_cast<unsigned char>(input[i]);
    if (!(is_alnum(c) || c == '+' || c == '-' || c == '.')) break;
    ++i;
  }
  if (i >= input.size() || input[i] != ':') return {};
  std::string scheme;
  for (char c : std::string_view(input).substr(0, i)) scheme += ascii_lower(c);
  std::string_view rest = std::string_view(input).substr(i + 1);

  const bool special = is_special_scheme(scheme);
  auto is_sep = [special](char c) { return c == '/' || (special && c == '\\'); };
  auto end_of_path = [&](std::string_view s) { return s.substr(0, s.find_first_of("?#")); };
  auto rooted = [&](std::string_view raw) {
    std::string p(end_of_path(raw));
    if (special) {
      for (char& c : p) {
        if (c == '\\') c = '/';
      }
    }
    if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
    return resolve_dot_segments(p);
  };

  if (scheme == "file") {
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      std::size_t end = rest.find_first_of("/\\?#");
      std::string_view host = rest.substr(0, end);
      if (!host.empty() && !valid_authority(host, false)) return {UrlKind::Invalid, {}};
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return {UrlKind::Url, rooted(rest)};
  }
  if (special) {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    if (!valid_authority(rest.substr(0, end), true)) return {UrlKind::Invalid, {}};
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return {UrlKind::Url, rooted(rest)};
  }
  // Other schemes: an authority after "//", else a path, else an opaque
  // path that keeps its dots.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (!valid_authority(rest.substr(0, end), false)) return {UrlKind::Invalid, {}};
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (end_of_path(rest).empty()) return {UrlKind::Url, {}};
    return {UrlKind::Url, rooted(rest)};
  }
  if (rest.starts_with("/")) return {UrlKind::Url, rooted(rest)};
  return {UrlKind::Url, std::string(end_of_path(rest))};
}

}  // namespace

std::string new_mount_token() { return uuid_v4_simple(); }

std::string mount_prefix(std::string_view token) { return "/drive/" + std::string(token); }

std::string_view cut_query(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> request_drive_path(std::string_view target, std::string_view prefix) {
  prefix = trim_prefix(prefix);

  std::string raw;
  UrlPath url = absolute_url_path(target);
  switch (url.kind) {
    case UrlKind::Invalid:
      return std::nullopt;
    case UrlKind::Url:
      raw = std::move(url.path);
      break;
    case UrlKind::NotUrl:
      raw = std::string(cut_query(target));
      break;
  }

  std::string decoded = percent_decode(raw);
  if (!is_valid_utf8(decoded)) return std::nullopt;

  std::string_view text = decoded;
  if (text == prefix || (text.size() == prefix.size() + 1 && text.starts_with(prefix) && text.back() == '/')) {
    return std::string();
  }
  if (text.size() <= prefix.size() || !text.starts_with(prefix) || text[prefix.size()] != '/') {
    return std::nullopt;
  }
  std::string_view rest = text.substr(prefix.size() + 1);
  if (rest.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return std::nullopt;

  std::size_t start = 0;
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
  return prefix.size() > t.size() && prefix.starts_with(t) && prefix[t.size()] == '/';
}

std::string path_file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string path_parent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::string drive_href(std::string_view prefix, std::string_view path) {
  std::string href(trim_prefix(prefix));
  href += '/';
  for (unsigned char c : path) {
    if (c == '/' || is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      href += static_cast<char>(c);
    } else {
      href += '%';
      href += kHex[c >> 4];
      href += kHex[c & 0x0F];
    }
  }
  return href;
}

}  // namespace drive_core::webdav
