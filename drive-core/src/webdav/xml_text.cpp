#include "webdav/xml_text.hpp"

namespace drive_core::webdav::xml_text {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Char of XML 1.0.
bool is_xml_char(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// NameStartChar and NameChar of XML 1.0 (fifth edition), without ":".
bool is_name_start(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes an attribute value's references into `value`; false when the value
// holds "<", its own quote, a malformed reference or a character XML cannot
// carry.
bool valid_attribute_value(std::string_view raw, char quote, std::string& value) {
  value.clear();
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '<' || c == quote) return false;
    if (c != '&') {
      CodePoint cp = decode_at(raw, i);
      if (!is_xml_char(cp.value)) return false;
      value.append(raw.substr(i, cp.length));
      i += cp.length;
      continue;
    }
    std::size_t semi = raw.find(';', i);
    if (semi == npos) return false;
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (ref == "lt") {
      value += '<';
      continue;
    }
    if (ref == "gt") {
      value += '>';
      continue;
    }
    if (ref == "amp") {
      value += '&';
      continue;
    }
    if (ref == "quot") {
      value += '"';
      continue;
    }
    if (ref == "apos") {
      value += '\'';
      continue;
    }
    if (ref.size() < 2 || ref[0] != '#') return false;
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    char32_t code = 0;
    for (char d : digits) {
      int v = (d >= '0' && d <= '9')        ? d - '0'
              : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                            : -1;
      if (v < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<char32_t>(v);
    }
    if (!is_xml_char(code)) return false;
    append_utf8(value, code);
  }
  return true;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

}  // namespace

// ---------------------------------------------------------------------------
// Characters

// The character at s[i]; s must be well-formed UTF-8 and i on a boundary.
CodePoint decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {((b0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (b0 < 0xF0) return {((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  return {((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A name without ":" (NCName of Namespaces in XML). Valid UTF-8 only.
bool is_ncname(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_at(s, i);
    if (!(i == 0 ? is_name_start(cp.value) : is_name_char(cp.value))) return false;
    i += cp.length;
  }
  return true;
}

// A qualified name "local" or "prefix:local"; `prefix` receives the prefix.
bool is_qname(std::string_view s, std::string_view& prefix) {
  std::size_t colon = s.find(':');
  if (colon == npos) {
    prefix = {};
    return is_ncname(s);
  }
  prefix = s.substr(0, colon);
  return is_ncname(prefix) && is_ncname(s.substr(colon + 1));
}

// A piece of the propertyupdate start tag that is one well-formed namespace
// declaration, kept verbatim: xmlns or xmlns:{NCName}, "=", a quoted value.
// Refused: the reserved prefixes xml and xmlns, a prefix bound to the empty
// value, and the reserved namespace names.
std::optional<Declaration> read_declaration(std::string_view piece) {
  std::size_t eq = piece.find('=');
  if (eq == npos) return std::nullopt;
  Declaration d{piece.substr(0, eq), {}};
  if (d.attribute != "xmlns") {
    if (!d.attribute.starts_with("xmlns:")) return std::nullopt;
    d.prefix = d.attribute.substr(6);
    if (!is_ncname(d.prefix) || d.prefix == "xml" || d.prefix == "xmlns") return std::nullopt;
  }
  std::string_view quoted = piece.substr(eq + 1);
  if (quoted.size() < 2 || (quoted.front() != '"' && quoted.front() != '\'') || quoted.back() != quoted.front()) {
    return std::nullopt;
  }
  std::string value;
  if (!valid_attribute_value(quoted.substr(1, quoted.size() - 2), quoted.front(), value)) return std::nullopt;
  if (!d.prefix.empty() && value.empty()) return std::nullopt;
  if (value == kXmlNamespace || value == kXmlnsNamespace) return std::nullopt;
  return d;
}

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_at(s, i);
    if (is_unicode_space(cp.value)) {
      if (i > start) pieces.push_back(s.substr(start, i - start));
      start = i + cp.length;
    }
    i += cp.length;
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace drive_core::webdav::xml_text
