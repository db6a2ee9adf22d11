#pragma once
// The steps the quick readers of plain JSON take over a text: JSON's
// whitespace, strings without escapes or control characters, integers of at
// most 18 digits and the three literals. Each step either reads its token
// and moves past it or reports that the text is not of that plain form (the
// caller then gives the text up to the strict reader; where the scanner
// stopped is of no further use). Shared by json::parse_plain() and the
// direct reply reader (api/plain_reply.hpp), so both take exactly the same
// tokens. Bytes from 0x80 up are taken as they are: the caller passes valid
// UTF-8. Not thread-safe; one per read. The text must outlive the scanner
// and the views it gives.

#include <cstdint>
#include <optional>
#include <string_view>

namespace drive_core::json {

// JSON's own whitespace (RFC 8259): the strict reader allows no other.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class PlainScanner {
 public:
  explicit PlainScanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool at_end() const { return at_ == end_; }
  // The next byte; only when not at_end().
  char peek() const { return *at_; }
  // The text not read yet.
  std::string_view rest() const { return std::string_view(at_, static_cast<std::size_t>(end_ - at_)); }

  void skip_space() {
    while (at_ != end_ && is_json_space(*at_)) ++at_;
  }

  // Moves past `c` when it is the next byte.
  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  // A string's characters up to its closing quote, as a view into the
  // text; none for an escape, a control character or a missing end.
  std::optional<std::string_view> string() {
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    const char* const first = ++at_;
    while (at_ != end_) {
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        std::string_view text(first, static_cast<std::size_t>(at_ - first));
        ++at_;
        return text;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++at_;
    }
    return std::nullopt;
  }

  // `word` (true, false or null) followed by a byte that may end a scalar.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return at_delimiter();
  }

  // An integer of up to 18 digits, which no 64-bit value overflows; a
  // fraction, an exponent or more digits are for the strict reader.
  std::optional<std::int64_t> integer() {
    const bool negative = take('-');
    const char* const digits = at_;
    std::int64_t n = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      if (at_ - digits == 18) return std::nullopt;
      n = n * 10 + (*at_ - '0');
      ++at_;
    }
    if (at_ == digits) return std::nullopt;
    if (*digits == '0' && at_ - digits > 1) return std::nullopt;  // a leading zero
    if (!at_delimiter()) return std::nullopt;
    return negative ? -n : n;
  }

 private:
  // Whether the text goes on with a byte that may follow a scalar.
  bool at_delimiter() const {
    return at_ == end_ || is_json_space(*at_) || *at_ == ',' || *at_ == ']' || *at_ == '}';
  }

  const char* at_;
  const char* const end_;
};

}  // namespace drive_core::json
