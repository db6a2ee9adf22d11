/*
 * Converts between RFC 3339 texts, Unix seconds and UTC calendar fields using only integer
 * arithmetic over days. parse_rfc3339 checks the grammar first and the calendar ranges second,
 * then counts days since the epoch with days_from_civil. The writers go back through
 * civil_from_seconds and refuse years outside 0000-9999, so each written date fills a fixed buffer
 * of exactly its epoch form's length.
 */
#include "dates.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace drive_core {
namespace {

// Division rounding toward minus infinity, where the built-in one rounds toward zero: for -1 /
// 86400 the quotient 0 has a nonzero remainder and the signs differ, so the result is -1, the day
// before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts years from March, so a leap day falls at the end of a year, and splits them into 400-year
// eras of 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01: y becomes
// 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

using Civil = CivilTime;

// The inverse of days_from_civil. rem is always 0-86399 because days is floored: for -1 seconds,
// days is -1 and rem 86399, which gives 23:59:59 on a Wednesday, weekday 3.
Civil civil_from_seconds(std::int64_t seconds) {
  std::int64_t days = floor_div(seconds, 86400);
  auto rem = static_cast<unsigned>(seconds - days * 86400);
  std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March = 0, so 10 and 11 are January and February, which belong to the
  // following year.
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = rem / 3600;
  c.minute = rem / 60 % 60;
  c.second = rem % 60;
  c.weekday = static_cast<unsigned>(days + 4 - floor_div(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  return c;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `count` ASCII digits at text[pos].
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// The year bound keeps put4 at exactly four digits, so the fixed buffers of the writers are filled
// exactly.
std::optional<Civil> utc_civil(std::optional<std::string_view> rfc3339) {
  if (!rfc3339) return std::nullopt;
  std::optional<std::int64_t> seconds = parse_rfc3339(*rfc3339);
  if (!seconds) return std::nullopt;
  Civil c = civil_from_seconds(*seconds);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  return c;
}

// Two and four decimal digits, zero-padded.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}
char* put4(char* p, unsigned v) { return put2(put2(p, v / 100), v % 100); }

}  // namespace

void append_http_date(std::string& out, std::optional<std::string_view> rfc3339) {
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::optional<Civil> c = utc_civil(rfc3339);
  if (!c) {
    out += kEpochHttpDate;
    return;
  }
  // 3 + 2 + 2 + 1 + 3 + 1 + 4 + 1 + 2 + 1 + 2 + 1 + 2 + 4 = 29 characters, the size of
  // kEpochHttpDate. The buffer is filled completely and needs no terminator.
  std::array<char, kHttpDateSize> buf;
  char* p = buf.data();
  // weekday 0 is Sunday in both the table and civil_from_seconds: the epoch's weekday 4 picks
  // "Thu" at offset 12.
  p = std::copy_n(kDays.data() + c->weekday * 3, 3, p);
  *p++ = ',';
  *p++ = ' ';
  p = put2(p, c->day);
  *p++ = ' ';
  p = std::copy_n(kMonths.data() + (c->month - 1) * 3, 3, p);
  *p++ = ' ';
  p = put4(p, static_cast<unsigned>(c->year));
  *p++ = ' ';
  p = put2(p, c->hour);
  *p++ = ':';
  p = put2(p, c->minute);
  *p++ = ':';
  p = put2(p, c->second);
  std::copy_n(" GMT", 4, p);
  out.append(buf.data(), buf.size());
}

void append_creation_date(std::string& out, std::optional<std::string_view> rfc3339) {
  std::optional<Civil> c = utc_civil(rfc3339);
  if (!c) {
    out += kEpochCreationDate;
    return;
  }
  std::array<char, kCreationDateSize> buf;
  char* p = put4(buf.data(), static_cast<unsigned>(c->year));
  *p++ = '-';
  p = put2(p, c->month);
  *p++ = '-';
  p = put2(p, c->day);
  *p++ = 'T';
  p = put2(p, c->hour);
  *p++ = ':';
  p = put2(p, c->minute);
  *p++ = ':';
  p = put2(p, c->second);
  *p = 'Z';
  out.append(buf.data(), buf.size());
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  unsigned year, month, day, hour, minute, second;
  // read_digits checks its own bounds, and the size check of 20 makes t[19] readable below.
  if (!read_digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !read_digits(t, 5, 2, month) || t[7] != '-' ||
      !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !read_digits(t, 11, 2, hour) ||
      t[13] != ':' || !read_digits(t, 14, 2, minute) || t[16] != ':' || !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    // A dot must be followed by at least one digit. The fraction is skipped and not rounded.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    unsigned oh, om;
    // read_digits makes t[i + 2] readable, and the explicit check makes t[i + 3] readable before
    // it is compared.
    if (!read_digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !read_digits(t, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below: "15:05:09+01:00" is 14:05:09 UTC.
    offset = (t[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  // Second 60 is accepted for a leap second and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

bool is_rfc3339_date_time(std::string_view text) {
  return text.size() > 10 && (text[10] == 'T' || text[10] == 't') && parse_rfc3339(text).has_value();
}

CivilTime civil_from_unix(std::int64_t unix_seconds) { return civil_from_seconds(unix_seconds); }

std::string http_date(std::optional<std::string_view> rfc3339) {
  std::string out;
  append_http_date(out, rfc3339);
  return out;
}

std::string creation_date(std::optional<std::string_view> rfc3339) {
  std::string out;
  append_creation_date(out, rfc3339);
  return out;
}

// Unlike append_creation_date, no year range is applied here.
std::string rfc3339_utc(std::int64_t unix_seconds) {
  Civil c = civil_from_seconds(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

}  // namespace drive_core
