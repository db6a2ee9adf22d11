#pragma once
// What scanning XML as text needs to know of XML: characters (decoded from
// well-formed UTF-8), white space, names, and the namespace declarations of
// a start tag. Pure functions; thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drive_core::webdav::xml_text {

struct CodePoint {
  char32_t value;
  std::size_t length;
};

// The character at s[i]; s must be well-formed UTF-8 and i on a boundary.
CodePoint decode_at(std::string_view s, std::size_t i);
// The White_Space property of Unicode.
bool is_unicode_space(char32_t c);
// A name without ":" (NCName of Namespaces in XML). Valid UTF-8 only.
bool is_ncname(std::string_view s);
// A qualified name "local" or "prefix:local"; `prefix` receives the prefix.
bool is_qname(std::string_view s, std::string_view& prefix);

struct Declaration {
  std::string_view attribute;  // "xmlns" or "xmlns:{prefix}"
  std::string_view prefix;     // empty for the default namespace
};

// A piece of a start tag that is one well-formed namespace declaration, kept
// verbatim: xmlns or xmlns:{NCName}, "=", a quoted value. Refused: the
// reserved prefixes xml and xmlns, a prefix bound to the empty value, and
// the reserved namespace names.
std::optional<Declaration> read_declaration(std::string_view piece);

// Splits at Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace drive_core::webdav::xml_text
