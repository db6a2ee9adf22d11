#include "webdav/proppatch_scan.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "text.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------
// Characters

struct CodePoint {
  char32_t value;
  std::size_t length;
};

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
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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

// ---------------------------------------------------------------------------
// PROPPATCH scanning

// The first position at or after `from` where a stop character starts, or
// npos. It remembers its last answer, so a series of calls whose `from` never
// decreases reads each byte of the text once.
class Seeker {
 public:
  using Stop = bool (*)(std::string_view, std::size_t, std::size_t&);
  Seeker(std::string_view s, Stop stop) : s_(s), stop_(stop) {}

  std::size_t next(std::size_t from) {
    if (!(known_ && from >= from_ && (hit_ == npos || hit_ >= from))) {
      hit_ = npos;
      for (std::size_t i = from; i < s_.size();) {
        std::size_t length = 1;
        if (stop_(s_, i, length)) {
          hit_ = i;
          break;
        }
        i += length;
      }
      known_ = true;
    }
    from_ = from;
    return hit_;
  }

 private:
  std::string_view s_;
  Stop stop_;
  bool known_ = false;
  std::size_t from_ = 0;
  std::size_t hit_ = npos;
};

bool stop_at_lt(std::string_view s, std::size_t i, std::size_t&) { return s[i] == '<'; }
bool stop_at_gt(std::string_view s, std::size_t i, std::size_t&) { return s[i] == '>'; }
bool stop_at_slash(std::string_view s, std::size_t i, std::size_t&) { return s[i] == '/'; }
// The end of a tag name: white space, "/" or ">". Steps over whole characters.
bool stop_at_name_end(std::string_view s, std::size_t i, std::size_t& length) {
  CodePoint cp = decode_at(s, i);
  length = cp.length;
  return cp.value == '/' || cp.value == '>' || is_unicode_space(cp.value);
}

// The closing tags "</x>" of a text, so that "where does '</' + name + '>'
// next occur" costs a hash look-up rather than a search of the rest of the
// text (names can be long and many; a plain search per name is quadratic).
// Names never contain "/", so closing texts with one are left out.
class ClosingTags {
 public:
  explicit ClosingTags(std::string_view s) : s_(s), base_(random_base()), prefix_(s.size() + 1, 0) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      prefix_[i + 1] = add(mul(prefix_[i], base_), static_cast<unsigned char>(s[i]) + 1u);
    }
    Seeker gt(s, stop_at_gt);
    Seeker slash(s, stop_at_slash);
    for (std::size_t p = s.find("</"); p != npos; p = s.find("</", p + 2)) {
      std::size_t end = gt.next(p + 2);
      if (end == npos) break;
      std::size_t sl = slash.next(p + 2);
      if (sl != npos && sl < end) continue;
      positions_[key(p + 2, end)].push_back(static_cast<std::uint32_t>(p));
    }
  }

  // The first p in [from, limit) where "</" + s[begin, end) + ">" starts.
  std::size_t find(std::size_t begin, std::size_t end, std::size_t from, std::size_t limit) const {
    auto it = positions_.find(key(begin, end));
    if (it == positions_.end()) return npos;
    const std::vector<std::uint32_t>& at = it->second;
    std::string_view name = s_.substr(begin, end - begin);
    for (auto p = std::lower_bound(at.begin(), at.end(), from); p != at.end() && *p < limit; ++p) {
      if (s_.substr(*p + 2, name.size()) == name) return *p;  // guards against a hash collision
    }
    return npos;
  }

 private:
  static constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  __extension__ using U128 = unsigned __int128;

  struct Key {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash ^ (k.length * 0x9E3779B97F4A7C15ULL); }
  };

  static std::uint64_t reduce(std::uint64_t x) {
    x = (x & kMod) + (x >> 61);
    return x >= kMod ? x - kMod : x;
  }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    U128 p = static_cast<U128>(a) * b;
    return reduce(reduce(static_cast<std::uint64_t>(p & kMod)) + static_cast<std::uint64_t>(p >> 61));
  }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) { return reduce(a + b); }
  static std::uint64_t power(std::uint64_t b, std::size_t e) {
    std::uint64_t r = 1;
    for (; e > 0; e >>= 1, b = mul(b, b)) {
      if (e & 1) r = mul(r, b);
    }
    return r;
  }
  // A per-process random base: inputs cannot be built to collide.
  static std::uint64_t random_base() {
    static const std::uint64_t base = [] {
      std::random_device rd;
      std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      return 1000 + v % (kMod - 2000);
    }();
    return base;
  }

  Key key(std::size_t begin, std::size_t end) const {
    std::uint64_t h = add(prefix_[end], kMod - mul(prefix_[begin], power(base_, end - begin)));
    return {h, end - begin};
  }

  std::string_view s_;
  std::uint64_t base_;
  std::vector<std::uint64_t> prefix_;  // polynomial hash of s[0, i)
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> positions_;
};

// The local name (after the last ":") is exactly "prop".
bool is_prop_name(std::string_view name) {
  return name.ends_with("prop") && (name.size() == 4 || name[name.size() - 5] == ':');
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
    if (ref == "lt") { value += '<'; continue; }
    if (ref == "gt") { value += '>'; continue; }
    if (ref == "amp") { value += '&'; continue; }
    if (ref == "quot") { value += '"'; continue; }
    if (ref == "apos") { value += '\''; continue; }
    if (ref.size() < 2 || ref[0] != '#') return false;
    bool hex = ref[1] == 'x';
    std::string_view digits = ref.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return false;
    char32_t code = 0;
    for (char d : digits) {
      int v = (d >= '0' && d <= '9') ? d - '0'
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

struct Declaration {
  std::string_view attribute;  // "xmlns" or "xmlns:{prefix}"
  std::string_view prefix;     // empty for the default namespace
};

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

}  // namespace

ProppatchNames scan_proppatch(std::string_view body) {
  std::string text = utf8_lossy(body);
  if (text.size() > kMaxProppatchScan) {
    std::size_t cut = kMaxProppatchScan;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  const std::string_view s = text;
  ProppatchNames out;

  // Namespace declarations of the propertyupdate start tag.
  std::unordered_set<std::string_view> attributes;
  std::unordered_set<std::string_view> prefixes = {"D", "xml"};
  if (std::size_t at = s.find("propertyupdate"); at != npos) {
    std::size_t end = s.find('>', at);
    std::string_view tag = end == npos ? std::string_view() : s.substr(at, end - at);
    for (std::string_view piece : split_white_space(tag)) {
      if (!piece.starts_with("xmlns")) continue;
      while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
      std::optional<Declaration> d = read_declaration(piece);
      if (!d || !attributes.insert(d->attribute).second) continue;
      out.declarations += ' ';
      out.declarations += piece;
      if (!d->prefix.empty()) prefixes.insert(d->prefix);
    }
  }

  // Every prop element, under set and remove alike.
  Seeker lt(s, stop_at_lt);
  Seeker gt(s, stop_at_gt);
  Seeker name_end(s, stop_at_name_end);
  std::optional<ClosingTags> closings;
  std::unordered_set<std::string_view> seen;
  auto collect = [&](std::string_view name) {
    std::string_view prefix;
    if (!is_qname(name, prefix) || (!prefix.empty() && !prefixes.contains(prefix))) return;
    if (seen.insert(name).second) out.properties.emplace_back(name);
  };

  std::size_t pos = 0;
  for (;;) {
    std::size_t open = lt.next(pos);
    if (open == npos) break;
    std::size_t name_stop = name_end.next(open + 1);
    std::string_view tag_name = s.substr(open + 1, (name_stop == npos ? s.size() : name_stop) - open - 1);
    if (!is_prop_name(tag_name)) {
      pos = open + 1;
      continue;
    }
    std::size_t content_begin = gt.next(open);
    if (content_begin == npos) break;
    ++content_begin;

    std::size_t close = npos;
    for (std::size_t from = content_begin;;) {
      std::size_t end_tag = s.find("</", from);
      if (end_tag == npos) break;
      std::size_t end = gt.next(end_tag + 2);
      if (is_prop_name(s.substr(end_tag + 2, (end == npos ? s.size() : end) - end_tag - 2))) {
        close = end_tag;
        break;
      }
      from = end_tag + 2;
    }
    if (close == npos) break;

    for (std::size_t i = content_begin;;) {
      std::size_t j = lt.next(i);
      if (j == npos || j >= close) break;
      if (j + 1 < close && (s[j + 1] == '/' || s[j + 1] == '!' || s[j + 1] == '?')) {
        i = j + 1;
        continue;
      }
      std::size_t stop = name_end.next(j + 1);
      if (stop == npos || stop > close) stop = close;
      // A name holding "<" is never valid; testing that first keeps the
      // work linear when a run of "<" makes every name a long suffix.
      std::size_t inner = lt.next(j + 1);
      if (stop > j + 1 && (inner == npos || inner >= stop)) collect(s.substr(j + 1, stop - j - 1));
      if (!closings) closings.emplace(s);
      std::size_t found = closings->find(j + 1, stop, j + 1, close);
      i = found == npos ? j + 1 : found;
    }
    pos = close;
  }
  return out;
}

}  // namespace drive_core::webdav
