/*
 * Builds the cloud API's URLs. form_encode and encode_path_segment walk their input byte by byte,
 * keep their own set of characters unchanged and turn every other byte into %XX through
 * append_escaped. encode_query joins form-encoded pairs, and company_endpoint joins the trimmed
 * base URL with a path in which only the company id is encoded.
 */
#include "api/url.hpp"

#include <fmt/format.h>

namespace drive_core::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  // High nibble first: the byte 0x2F becomes "%2F", kHex[2] then kHex[15].
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Read as unsigned char so a byte of 0x80 or above shifts to an index 0 to 15 and never goes
  // negative.
  for (unsigned char c : value) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // '&' goes only between pairs; an empty list gives "".
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string encode_path_segment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string api_endpoint(std::string_view base_url, std::string_view path) {
  return without_trailing_slashes(base_url) + std::string(path);
}

std::string company_endpoint(std::string_view base_url, std::string_view company_id, std::string_view area,
                             std::string_view suffix) {
  return api_endpoint(base_url, fmt::format("/companies/{}/{}/{}", encode_path_segment(company_id), area, suffix));
}

}  // namespace drive_core::api
