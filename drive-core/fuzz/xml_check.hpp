#pragma once
// A small, independent check that a text is a well-formed XML document of the
// shape the WebDAV server writes, for fuzz targets (no XML library is linked
// into the fuzz build). It accepts an optional "<?xml ...?>" declaration and
// then exactly one element, and checks:
//  - the text is UTF-8 without characters XML 1.0 forbids;
//  - tags nest and close by name; no attribute appears twice on an element;
//  - attribute values are quoted and hold no "<" nor their own quote;
//  - "&" starts only &lt; &gt; &amp; &quot; &apos; or a character reference;
//  - names are non-empty, do not start with a digit, "-" or ".", hold at most
//    one ":" (not at either end) and none of white space, "<>&\"'=/";
//  - every prefix of an element is bound by xmlns:{prefix} on it or an
//    enclosing element ("xml" is built in).
// Header-only; used by the *_fuzz.cpp targets.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "text.hpp"

namespace drive_fuzz {

inline bool xml_name_ok(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9') || n[0] == '-' || n[0] == '.') return false;
  std::size_t colons = 0;
  for (char c : n) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || std::string_view("<>&\"'=/").find(c) != std::string_view::npos) return false;
    if (c == ':') ++colons;
  }
  return colons == 0 || (colons == 1 && n.front() != ':' && n.back() != ':');
}

inline bool xml_chars_ok(std::string_view s) {
  if (!drive_core::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' && (s[i + 2] == '\xBE' || s[i + 2] == '\xBF')) {
      return false;
    }
  }
  return true;
}

// Character data or an attribute value: "&" only as a reference, no "<".
inline bool xml_text_ok(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') return false;
    if (s[i] != '&') continue;
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return false;
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool ok = ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot" || ref == "apos";
    if (!ok && ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      ok = !digits.empty();
      for (char d : digits) {
        ok = ok && ((d >= '0' && d <= '9') || (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F'))));
      }
    }
    if (!ok) return false;
    i = semi;
  }
  return true;
}

inline bool xml_document_ok(std::string_view s) {
  if (!xml_chars_ok(s)) return false;
  std::size_t pos = 0;
  if (s.starts_with("<?xml")) {
    std::size_t end = s.find("?>");
    if (end == std::string_view::npos) return false;
    pos = end + 2;
  }
  struct Open {
    std::string_view name;
    std::vector<std::string> bound;
  };
  std::vector<Open> stack;
  bool root_done = false;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto bound = [&](std::string_view prefix) {
    if (prefix == "xml") return true;
    for (const Open& o : stack) {
      for (const std::string& b : o.bound) {
        if (b == prefix) return true;
      }
    }
    return false;
  };

  while (pos < s.size()) {
    if (s[pos] != '<') {
      std::size_t next = s.find('<', pos);
      std::string_view text = s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
      if (stack.empty() || !xml_text_ok(text)) return false;  // no text outside the root
      pos = next == std::string_view::npos ? s.size() : next;
      continue;
    }
    if (root_done) return false;
    if (pos + 1 < s.size() && s[pos + 1] == '/') {
      std::size_t end = s.find('>', pos);
      if (end == std::string_view::npos || stack.empty()) return false;
      if (s.substr(pos + 2, end - pos - 2) != stack.back().name) return false;
      stack.pop_back();
      root_done = stack.empty();
      pos = end + 1;
      continue;
    }
    std::size_t i = pos + 1;
    std::size_t name_end = i;
    while (name_end < s.size() && !is_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
    Open open{s.substr(i, name_end - i), {}};
    if (!xml_name_ok(open.name)) return false;
    i = name_end;
    std::vector<std::string_view> attributes;
    bool empty_element = false;
    for (;;) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size()) return false;
      if (s[i] == '>') {
        ++i;
        break;
      }
      if (s[i] == '/') {
        if (i + 1 >= s.size() || s[i + 1] != '>') return false;
        empty_element = true;
        i += 2;
        break;
      }
      std::size_t eq = s.find('=', i);
      if (eq == std::string_view::npos) return false;
      std::string_view an = s.substr(i, eq - i);
      if (!xml_name_ok(an)) return false;
      for (std::string_view seen : attributes) {
        if (seen == an) return false;
      }
      attributes.push_back(an);
      if (eq + 1 >= s.size() || (s[eq + 1] != '"' && s[eq + 1] != '\'')) return false;
      char quote = s[eq + 1];
      std::size_t close = s.find(quote, eq + 2);
      if (close == std::string_view::npos) return false;
      std::string_view value = s.substr(eq + 2, close - eq - 2);
      if (!xml_text_ok(value)) return false;
      if (an.starts_with("xmlns:")) {
        if (value.empty()) return false;
        open.bound.emplace_back(an.substr(6));
      }
      i = close + 1;
      if (i < s.size() && !is_space(s[i]) && s[i] != '>' && s[i] != '/') return false;
    }
    stack.push_back(std::move(open));
    std::string_view name = stack.back().name;
    if (std::size_t colon = name.find(':'); colon != std::string_view::npos && !bound(name.substr(0, colon))) {
      return false;
    }
    if (empty_element) {
      stack.pop_back();
      root_done = stack.empty();
    }
    pos = i;
  }
  return root_done;
}

}  // namespace drive_fuzz
