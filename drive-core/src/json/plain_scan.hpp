#pragma once
// The steps the quick readers of plain JSON take over a text: JSON's
// whitespace, strings without escapes or control characters, integers of at
// most 18 digits and the three literals. Each step either reads its token and
// moves past it or reports that the text is not of that plain form (the
// caller then gives the text up to the strict reader; where the scanner
// stopped is of no further use). Shared by json::parse_plain() and the direct
// reply reader (api/plain_reply.hpp), so both take exactly the same tokens;
// plain_run(), the scan of a string's plain run, serves the stored-entry
// reader (api/canonical_node.cpp) too. Bytes from 0x80 up are taken only
// inside strings, as valid UTF-8: a text read to its end by these steps is
// valid UTF-8. Not thread-safe; one per read. The text must outlive the
// scanner and the views it gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text.hpp"

namespace drive_core::json {

// JSON's own whitespace (RFC 8259): the strict reader allows no other.
inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the plain run of a JSON string starting at `from` ends: the first
// '"', '\\' or control byte (npos when none), with whether the run holds
// a byte above ASCII. One pass; find_first_of would search its set once per
// byte.
struct PlainRun {
  std::size_t stop;
  bool non_ascii;
};
inline PlainRun plain_run(std::string_view text, std::size_t from) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  bool non_ascii = false;
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: the stop bytes and the bytes above ASCII as
  // bit masks.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
    // Signed: bytes above ASCII are below 0x20 too; they are no stop.
    const unsigned below_space = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, space))) & ~high;
    const unsigned stops = below_space | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote))) |
                           static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, backslash)));
    if (stops != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
      non_ascii = non_ascii || (high & ((1u << at) - 1)) != 0;
      return {i + at, non_ascii};
    }
    non_ascii = non_ascii || high != 0;
  }
#endif
  for (; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20) return {i, non_ascii};
    non_ascii = non_ascii || c >= 0x80;
  }
  return {std::string_view::npos, non_ascii};
}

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
  // text; none for an escape, a control character, malformed UTF-8 or a
  // missing end.
  std::optional<std::string_view> string() {
    if (at_ == end_ || *at_ != '"') return std::nullopt;
    ++at_;
    const std::string_view rest = this->rest();
    const PlainRun run = plain_run(rest, 0);
    if (run.stop == std::string_view::npos || rest[run.stop] != '"') return std::nullopt;
    const std::string_view text = rest.substr(0, run.stop);
    if (run.non_ascii && !is_valid_utf8(text)) return std::nullopt;
    at_ += run.stop + 1;
    return text;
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
  bool at_delimiter() const { return at_ == end_ || is_json_space(*at_) || *at_ == ',' || *at_ == ']' || *at_ == '}'; }

  const char* at_;
  const char* const end_;
};

}  // namespace drive_core::json
