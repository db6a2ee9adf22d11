// The dates of the WebDAV server: RFC 3339 texts read and written again as
// HTTP and creation dates, with the 1970 defaults for what cannot be read.
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "dates.hpp"

namespace drive_core {
namespace {

// Each input goes through both formatters. The offset is subtracted to reach UTC, so
// 15:05:09+01:00 becomes 14:05:09 GMT.
TEST(Dates, Rfc3339ToHttpAndCreationDates) {
  struct Case {
    std::optional<std::string> in;
    std::string http, creation;
  };
  const std::string epoch_http(kEpochHttpDate), epoch_iso(kEpochCreationDate);
  // Worked carries: -00:30 adds half an hour, taking 2024-02-29 23:45 into 1 March. +23:59 takes
  // 2000-01-01 00:00 back to 1999-12-31 00:01. Fraction digits are dropped, and lowercase t and z
  // are accepted. Second 60 rolls into the next minute. The default cases include a missing time,
  // seconds or zone, an empty fraction, a trailing space, 29 February in a non-leap year, and a
  // one-digit offset hour.
  const Case cases[] = {
      {"2026-03-03T15:05:09+01:00", "Tue, 03 Mar 2026 14:05:09 GMT", "2026-03-03T14:05:09Z"},
      {"2026-03-03T15:05:09Z", "Tue, 03 Mar 2026 15:05:09 GMT", "2026-03-03T15:05:09Z"},
      {"2026-03-03t15:05:09.987654321z", "Tue, 03 Mar 2026 15:05:09 GMT", "2026-03-03T15:05:09Z"},
      {"2024-02-29T23:45:00-00:30", "Fri, 01 Mar 2024 00:15:00 GMT", "2024-03-01T00:15:00Z"},
      {"2000-01-01T00:00:00+23:59", "Fri, 31 Dec 1999 00:01:00 GMT", "1999-12-31T00:01:00Z"},
      {"1969-12-31T23:59:59Z", "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
      {"2026-12-31T23:59:60Z", "Fri, 01 Jan 2027 00:00:00 GMT", "2027-01-01T00:00:00Z"},  // leap second
      {"0001-01-01T00:00:00Z", "Mon, 01 Jan 0001 00:00:00 GMT", "0001-01-01T00:00:00Z"},
      // Missing or not RFC 3339: the 1970 defaults.
      {std::nullopt, epoch_http, epoch_iso},
      {"", epoch_http, epoch_iso},
      {"2026-03-03", epoch_http, epoch_iso},
      {"2026-03-03T15:05:09", epoch_http, epoch_iso},
      {"2026-03-03T15:05Z", epoch_http, epoch_iso},
      {"2023-02-29T00:00:00Z", epoch_http, epoch_iso},
      {"2026-13-01T00:00:00Z", epoch_http, epoch_iso},
      {"2026-03-03T24:00:00Z", epoch_http, epoch_iso},
      {"2026-03-03T15:05:09+1:00", epoch_http, epoch_iso},
      {"2026-03-03T15:05:09.Z", epoch_http, epoch_iso},
      {"2026-03-03T15:05:09Z ", epoch_http, epoch_iso},
      {"Tue, 03 Mar 2026 14:05:09 GMT", epoch_http, epoch_iso},
      {"0000-01-01T00:30:00+01:00", epoch_http, epoch_iso},  // before year 0 in UTC
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> in;
    // Converts to the optional<string_view> the functions take, viewing the case's string, which
    // outlives both calls.
    if (c.in) in = *c.in;
    EXPECT_EQ(http_date(in), c.http) << c.in.value_or("(none)");
    EXPECT_EQ(creation_date(in), c.creation) << c.in.value_or("(none)");
  }
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // The same instant that the first case produces from 15:05:09+01:00.
  EXPECT_EQ(rfc3339_utc(1'772'546'709), "2026-03-03T14:05:09Z");
  // A negative round trip: -86401 is one day and one second before the epoch,
  // 1969-12-30T23:59:59Z.
  EXPECT_EQ(parse_rfc3339(rfc3339_utc(-86'401)), -86'401);
}

}  // namespace
}  // namespace drive_core
