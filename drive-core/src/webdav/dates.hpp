#pragma once
// The dates of the WebDAV server: RFC 3339 texts from the cloud and the
// store read as Unix seconds, and written as the HTTP dates of
// getlastmodified and the ISO 8601 dates of creationdate.
//
// Pure functions on the proleptic Gregorian calendar in UTC: no state, no
// I/O, no time zone database, thread-safe, never fail. A date that cannot be
// read is written as the Unix epoch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core::webdav {

// The dates written for a missing or unreadable date-time.
inline constexpr std::string_view kEpochHttpDate = "Thu, 01 Jan 1970 00:00:00 GMT";
inline constexpr std::string_view kEpochCreationDate = "1970-01-01T00:00:00Z";
// Every date written below has the length of its epoch form.
inline constexpr std::size_t kHttpDateSize = kEpochHttpDate.size();
inline constexpr std::size_t kCreationDateSize = kEpochCreationDate.size();

// An RFC 3339 date-time with offset ("2026-03-03T15:05:09+01:00",
// "...09.25Z"; "t"/"z" and a blank separator accepted) as Unix seconds in
// UTC, fractions dropped; nothing when the text is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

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

}  // namespace drive_core::webdav
