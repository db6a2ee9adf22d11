#pragma once
// The program's one home of dates: the proleptic Gregorian calendar in UTC,
// RFC 3339 texts (from the cloud, the store, the update manifest) read as
// Unix seconds, and the forms written back (the WebDAV server's HTTP dates
// of getlastmodified and ISO 8601 dates of creationdate, RFC 3339 texts of
// local files and of LT3Raptor's change times).
//
// Pure functions: no state, no I/O, no time zone database, thread-safe,
// never fail. A date that cannot be read is written as the Unix epoch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// The dates written for a missing or unreadable date-time.
inline constexpr std::string_view kEpochHttpDate = "Thu, 01 Jan 1970 00:00:00 GMT";
inline constexpr std::string_view kEpochCreationDate = "1970-01-01T00:00:00Z";
// Every date written below has the length of its epoch form.
inline constexpr std::size_t kHttpDateSize = kEpochHttpDate.size();
inline constexpr std::size_t kCreationDateSize = kEpochCreationDate.size();

// A calendar date and time of day in UTC.
struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// The UTC calendar date and time of Unix seconds (any value).
CivilTime civil_from_unix(std::int64_t unix_seconds);

// An RFC 3339 date-time with offset ("2026-03-03T15:05:09+01:00",
// "...09.25Z"; "t"/"z" and a blank separator accepted) as Unix seconds in
// UTC, fractions dropped; nothing when the text is not one (a day the month
// does not have included).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// True for exactly the RFC 3339 date-time grammar: parse_rfc3339 without
// the blank separator (only "T" or "t").
bool is_rfc3339_date_time(std::string_view text);

// "%a, %d %b %Y %H:%M:%S GMT" of an RFC 3339 text; kEpochHttpDate when it is
// missing, unreadable, or outside the years 0000-9999 once in UTC.
std::string http_date(std::optional<std::string_view> rfc3339);
// "%Y-%m-%dT%H:%M:%SZ" of an RFC 3339 text; kEpochCreationDate likewise.
std::string creation_date(std::optional<std::string_view> rfc3339);
// http_date and creation_date appended to `out`, for documents built in one
// buffer.
void append_http_date(std::string& out, std::optional<std::string_view> rfc3339);
void append_creation_date(std::string& out, std::optional<std::string_view> rfc3339);

// Unix seconds as an RFC 3339 text in UTC ("%Y-%m-%dT%H:%M:%SZ").
std::string rfc3339_utc(std::int64_t unix_seconds);

}  // namespace drive_core
