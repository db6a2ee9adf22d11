#include "api_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace corvane {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
using drive_core::ascii_lower;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Percent-encodes the bytes of `s` that are C0 controls, above U+007E, or in `extra`.
std::string percent_encode(std::string_view s, std::string_view extra) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || extra.find(ch) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";

// A WHATWG IPv4 number: decimal, 0x hex or 0-led octal; none when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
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
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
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
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

bool is_forbidden_domain_char(unsigned char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  return c <= 0x1f || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// The serialised host of a special URL; none when a browser refuses it.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
      return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return fmt::format("[{}]", text);
  }
  std::string domain = percent_decode(input);
  if (!drive_core::is_valid_utf8(domain)) return std::nullopt;
  for (char& c : domain) {
    c = ascii_lower(c);
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (domain.empty()) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Resolves the path of a special URL from the text after the authority
// (up to "?" or "#"), "/" and "\" both separating segments.
std::string parse_special_path(std::string_view rest) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  };
  auto is_single_dot = [&](std::string_view s) { return s == "." || lower(s) == "%2e"; };
  auto is_double_dot = [&](std::string_view s) {
    const std::string l = lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
  };

  std::vector<std::string> segments;
  // The text starts with a separator (or is empty: the path "/").
  if (!rest.empty()) rest.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = rest.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    std::string_view segment = rest.substr(start, last ? std::string_view::npos : end - start);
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

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; so do tabs and line
  // breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  ParsedUrl url;
  std::size_t colon = input.find(':');
  if (input.empty() || !is_ascii_alpha(input[0]) || colon == std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(ascii_lower(c));
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  if (!is_special(url.scheme) || url.scheme == "file") {
    // Only the shape is checked; such a URL is never the API's.
    url.has_query = rest.find('?') != std::string_view::npos;
    url.has_fragment = rest.find('#') != std::string_view::npos;
    url.path = std::string(rest);
    return url;
  }

  std::size_t skip = rest.find_first_not_of("/\\");
  rest.remove_prefix(skip == std::string_view::npos ? rest.size() : skip);
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t split_at = credentials.find(':');
    std::string username = percent_encode(credentials.substr(0, split_at), kUserinfoSet);
    std::string password =
        split_at == std::string_view::npos ? "" : percent_encode(credentials.substr(split_at + 1), kUserinfoSet);
    if (!username.empty() || !password.empty()) {
      url.userinfo = username + (password.empty() ? "" : ":" + password) + "@";
    }
    if (authority.empty()) return std::nullopt;
  }

  // Host and port: the port follows the last ":" outside brackets.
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
  std::string_view host_text = authority.substr(0, port_colon);
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_ascii_digit(c)) return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }

  std::size_t path_end = rest.find_first_of("?#");
  url.path = parse_special_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    std::string_view tail = rest.substr(path_end);
    std::size_t hash = tail.find('#');
    url.has_query = tail.front() == '?';
    url.has_fragment = hash != std::string_view::npos;
  }
  return url;
}

std::string url_host(std::string_view text) {
  auto url = parse_url(text);
  return url ? url->host : std::string();
}

drive_core::Result<std::string> validate_api_url(std::string_view text, std::string_view official_base_url) {
  const std::string input = drive_core::utf8_lossy(text);
  auto url = parse_url(drive_core::trim_white_space(input));
  if (!url) return drive_core::fail(drive_core::Error(std::string(kInvalidApiUrl)));

  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::string official_host = url_host(official_base_url);
  if (url->scheme != "https" || official_host.empty() || url->host != official_host || path != "/api/v1") {
    return drive_core::fail(drive_core::Error(std::string(kNotOfficialApi)));
  }
  if (url->has_query || url->has_fragment) return drive_core::fail(drive_core::Error(std::string(kApiUrlQuery)));
  std::string normalised = "https://" + url->userinfo + url->host;
  if (url->port) normalised += fmt::format(":{}", *url->port);
  return normalised + std::string(path);
}

}  // namespace corvane
