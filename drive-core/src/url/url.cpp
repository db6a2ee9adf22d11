/*
 * Parses URL text into scheme, userinfo, host, port, path, and flags for query and fragment.
 * read_url cleans the input, takes the scheme, and follows one of four routes. Special schemes,
 * those with a default port, get a browser-style authority and a dot-resolved path. File URLs get
 * an optional authority. Other schemes get either their raw remainder as the path (ShapeOnly) or
 * an authority, hierarchical path or opaque path. Hosts of special URLs are normalised as a
 * browser would (Hosts::Whatwg) or only shape-checked, and the percent-coding helpers are shared
 * by the host and path code.
 */
#include "url/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core::url {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Special schemes are exactly those with a default port here. read_url uses that to pick the
// browser-style route, and read_authority drops a port equal to it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Bytes escaped in userinfo and path segments in addition to the controls and non-ASCII bytes that
// percent_encode always escapes.
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";

// --- Hosts.

// A WHATWG IPv4 number: decimal, 0x hex or 0-led octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // 0x or 0X means hex, and a leading 0 followed by more digits means octal. "0x" alone leaves an
  // empty part, which counts as zero.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = hex_value(c);
    // hex_value accepts a to f whatever the radix, so this check is what rejects 8 and 9 in octal
    // and letters in decimal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xffffffffffull) value = 0xffffffffffull;  // saturate: anything this big fails later
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    // Always yields one part more than there are separators: "a..b" gives a, an empty part and b,
    // and an empty input gives one empty part.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  // A single trailing dot is ignored, so "1.2.3.4." still ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // A digits-only last label counts even when it is too large, so parse_ipv4 then refuses the host
  // instead of keeping it as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// The dotted form of a WHATWG IPv4 host; none when it is invalid.
std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every number but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave: with four parts it must be below 256, with
  // one part below 2^32. Example: 192.168.1 gives limit 65536 and address 192<<24 + 168<<16 + 1,
  // written 192.168.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// The URL standard's forbidden host code points; a domain (the host of a
// special URL) also forbids C0 controls, "%" and DEL.
bool is_forbidden_host_char(unsigned char c, bool domain) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: break;
  }
  // Only hosts of special URLs also refuse controls, % and DEL; an opaque host may contain them.
  return domain && (c < 0x20 || c == '%' || c == 0x7F);
}

// The serialised host of a special URL; none when a browser refuses it.
std::optional<std::string> whatwg_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    // Zone identifiers are refused. inet_ntop writes the parsed address back, so equivalent
    // spellings of one address serialise alike.
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
      return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return fmt::format("[{}]", text);
  }
  // The domain is percent-decoded before it is checked, so an encoded forbidden character such as
  // %2F is refused too. Bytes above ASCII pass the UTF-8 check and stay as they are.
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;
  for (char& c : domain) {
    c = ascii_lower(c);
    if (is_forbidden_host_char(static_cast<unsigned char>(c), true)) return std::nullopt;
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The host as written, when no URL parser would refuse it outright: an IPv6
// literal of hex digits, ":" and "."; else no forbidden character (in a
// domain after percent-decoding); not empty in a domain.
bool host_shape_ok(std::string_view host, bool domain) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    // Only the character set of a bracketed literal is checked here, not whether it is a valid
    // address.
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
  }
  if (domain && host.empty()) return false;
  const std::string checked = domain ? percent_decode(host) : std::string(host);
  return std::none_of(checked.begin(), checked.end(),
                      [domain](char c) { return is_forbidden_host_char(static_cast<unsigned char>(c), domain); });
}

// "userinfo@host:port" split: the userinfo ends at the last "@", the port
// follows the first ":" outside brackets.
struct Authority {
  std::optional<std::string_view> credentials;
  std::string_view host;
  std::optional<std::string_view> port;
};

Authority split_authority(std::string_view authority) {
  Authority out;
  // The last @ ends the userinfo, so a@b@host has the userinfo a@b.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  out.host = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) out.port = authority.substr(port_colon + 1);
  return out;
}

// A decimal port of at most `max_digits` digits (0: any number) up to 65535;
// none when invalid. An empty text is no port.
std::optional<std::optional<std::uint16_t>> read_port(std::string_view text, std::size_t max_digits) {
  if (max_digits != 0 && text.size() > max_digits) return std::nullopt;
  // An outer none means the port is refused, and an inner none means no port was written, so
  // "host:" is valid with no port.
  if (text.empty()) return std::optional<std::optional<std::uint16_t>>(std::in_place);  // valid: no port
  std::uint32_t port = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // The limit is checked after each digit, so a long run of digits stops before the counter can
    // overflow.
    if (port > 65535) return std::nullopt;
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

// Reads the authority into `url`: the host of a special URL (`domain`) as
// `hosts` says, any other as an opaque host kept as written. False when refused.
bool read_authority(std::string_view authority, bool domain, Hosts hosts, Url& url) {
  const Authority parts = split_authority(authority);
  std::optional<std::optional<std::uint16_t>> port;
  if (domain && hosts == Hosts::Whatwg) {
    if (parts.credentials) {
      std::string_view credentials = *parts.credentials;
      // Userinfo is split at the first colon. With both parts empty nothing is kept, and an empty
      // password drops its colon, so "user:@" becomes user@.
      std::size_t split_at = credentials.find(':');
      std::string username = percent_encode(credentials.substr(0, split_at), kUserinfoSet);
      std::string password =
          split_at == std::string_view::npos ? "" : percent_encode(credentials.substr(split_at + 1), kUserinfoSet);
      if (!username.empty() || !password.empty()) {
        url.userinfo = username + (password.empty() ? "" : ":" + password) + "@";
      }
    }
    auto host = whatwg_host(parts.host);
    if (!host) return false;
    url.host = std::move(*host);
    // There is no limit on digits here, so 0080 reads as 80; other hosts allow at most five
    // digits.
    port = read_port(parts.port.value_or(""), 0);
  } else {
    if (!host_shape_ok(parts.host, domain)) return false;
    if (parts.credentials) url.userinfo = std::string(*parts.credentials) + "@";
    url.host = std::string(parts.host);
    port = read_port(parts.port.value_or(""), 5);
  }
  if (!port) return false;
  // A port equal to the scheme's default is dropped: https with 443 keeps no port, while http with
  // 8080 keeps 8080.
  if (*port && *port != default_port(url.scheme)) url.port = *port;
  return true;
}

// --- Paths.

bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The serialised path of `text`, which is empty or starts with a separator
// ("/", and "\" too when `backslash`): dot segments resolved, each segment
// percent-encoded with the path set.
std::string resolve_path(std::string_view text, bool backslash) {
  // With backslash set, a backslash also separates segments, as in special and file URLs.
  const char* separators = backslash ? "/\\" : "/";
  std::vector<std::string> segments;
  if (!text.empty()) text.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find_first_of(separators, start);
    const bool last = end == std::string_view::npos;
    std::string_view segment = text.substr(start, last ? std::string_view::npos : end - start);
    // A dot segment at the end leaves an empty last segment, so the path keeps its trailing slash:
    // /a/b/.. gives /a/ and /a/./b gives /a/b. A .. at the root stays at the root.
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, kPathSet));
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (const std::string& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

// Sets the path, query and fragment of `url` from the text after the
// authority (or after the scheme when there is none).
void read_path_and_tail(std::string_view rest, bool backslash, Url& url) {
  const std::size_t path_end = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, path_end);
  const bool separated = !path.empty() && (path.front() == '/' || (backslash && path.front() == '\\'));
  // A path that does not start with a separator, as in file:foo, is read as if one came first.
  url.path = separated || path.empty() ? resolve_path(path, backslash)
                                       : resolve_path(std::string("/").append(path), backslash);
  if (path_end != std::string_view::npos) {
    std::string_view tail = rest.substr(path_end);
    // Only flags are kept: a query is present when ? comes first, and a fragment when # appears
    // anywhere in the tail, so ?a#b sets both.
    url.has_query = tail.front() == '?';
    url.has_fragment = tail.find('#') != std::string_view::npos;
  }
}

// The input with leading and trailing C0 controls and blanks removed, and
// tabs and line breaks removed anywhere.
std::string clean_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // Tabs and line breaks are removed inside the text too, so "ht\ntp:" reads as http:.
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  return input;
}

std::optional<std::string> scheme_of(std::string_view input) {
  std::size_t colon = input.find(':');
  // The scheme must start with a letter and ends at the first colon. It is lower-cased, so HTTP:
  // matches the special-scheme checks.
  if (input.empty() || !is_ascii_alpha(input[0]) || colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme.push_back(ascii_lower(c));
  }
  return scheme;
}

}  // namespace

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a % followed by two hex digits is decoded; any other % is copied, so %zz and a trailing
    // %4 stay as written.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view extra) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || extra.find(ch) != std::string_view::npos) {
      // Upper-case hex, one escape per byte: a space becomes %20 and é (two bytes) becomes %C3%A9.
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> url_scheme(std::string_view input) { return scheme_of(clean_input(input)); }

std::optional<Url> read_url(std::string_view raw, const ReadOptions& options) {
  const std::string input = clean_input(raw);
  std::optional<std::string> scheme = scheme_of(input);
  if (!scheme) return std::nullopt;
  Url url;
  url.scheme = std::move(*scheme);
  std::string_view rest = std::string_view(input).substr(url.scheme.size() + 1);
  const bool domain = default_port(url.scheme).has_value();

  // ShapeOnly keeps everything after the colon as the path, and reads the query and fragment flags
  // from anywhere in it.
  if (!domain && options.other_schemes == OtherSchemes::ShapeOnly) {
    url.has_query = rest.find('?') != std::string_view::npos;
    url.has_fragment = rest.find('#') != std::string_view::npos;
    url.path = std::string(rest);
    return url;
  }

  if (domain) {
    std::size_t skip = rest.find_first_not_of("/\\");
    rest.remove_prefix(skip == std::string_view::npos ? rest.size() : skip);
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());
    if (!read_authority(authority, true, options.hosts, url)) return std::nullopt;
    read_path_and_tail(rest, true, url);
    return url;
  }

  if (url.scheme == "file") {
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
      rest.remove_prefix(2);
      std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
      rest.remove_prefix(authority.size());
      if (!authority.empty() && !read_authority(authority, false, options.hosts, url)) return std::nullopt;
    }
    read_path_and_tail(rest, true, url);
    return url;
  }

  // Other schemes: an authority after "//", else a path, else an opaque
  // path that keeps its dots.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(authority.size());
    if (!read_authority(authority, false, options.hosts, url)) return std::nullopt;
    if (rest.empty() || rest.front() != '/') {
      read_path_and_tail(rest, false, url);
      if (url.path == "/") url.path.clear();
      return url;
    }
  }
  if (rest.starts_with("/")) {
    read_path_and_tail(rest, false, url);
    return url;
  }
  const std::size_t path_end = rest.find_first_of("?#");
  // An opaque path keeps its dots and escapes only controls and non-ASCII bytes, so foo:a/../b
  // stays as written.
  url.path = percent_encode(rest.substr(0, path_end), "");
  if (path_end != std::string_view::npos) {
    url.has_query = rest[path_end] == '?';
    url.has_fragment = rest.find('#', path_end) != std::string_view::npos;
  }
  return url;
}

}  // namespace drive_core::url
