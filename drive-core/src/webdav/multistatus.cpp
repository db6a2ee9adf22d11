#include "webdav/multistatus.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "webdav/paths.hpp"
#include "webdav/proppatch_scan.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view kMultistatusOpen = "<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kMultistatusClose = "</D:multistatus>";

// ---------------------------------------------------------------------------
// Dates

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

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

std::optional<Civil> utc_civil(std::optional<std::string_view> rfc3339) {
  if (!rfc3339) return std::nullopt;
  std::optional<std::int64_t> seconds = parse_rfc3339(*rfc3339);
  if (!seconds) return std::nullopt;
  Civil c = civil_from_seconds(*seconds);
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string xml_escape(std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&apos;"; continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
    } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += kReplacement;  // U+FFFE, U+FFFF
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !read_digits(t, 5, 2, month) ||
      t[7] != '-' || !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !read_digits(t, 11, 2, hour) || t[13] != ':' || !read_digits(t, 14, 2, minute) || t[16] != ':' ||
      !read_digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    unsigned oh, om;
    if (!read_digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !read_digits(t, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (t[i] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::string http_date(std::optional<std::string_view> rfc3339) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::optional<Civil> c = utc_civil(rfc3339);
  if (!c) return std::string(kEpochHttpDate);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[c->weekday], c->day, kMonths[c->month - 1],
                     c->year, c->hour, c->minute, c->second);
}

std::string creation_date(std::optional<std::string_view> rfc3339) {
  std::optional<Civil> c = utc_civil(rfc3339);
  if (!c) return std::string(kEpochCreationDate);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c->year, c->month, c->day, c->hour, c->minute,
                     c->second);
}

std::string rfc3339_utc(std::int64_t unix_seconds) {
  Civil c = civil_from_seconds(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

EntryProps node_props(const api::DriveNode& node) {
  EntryProps p;
  p.path = node.path;
  p.is_folder = node.type == "folder";
  p.size = node.size && *node.size > 0 ? static_cast<std::uint64_t>(*node.size) : 0;
  if (node.etag) p.etag = *node.etag;
  if (node.updated_at) p.modified = *node.updated_at;
  if (node.created_at) p.created = *node.created_at;
  return p;
}

std::string propfind_entry(const EntryProps& props, std::string_view prefix) {
  std::string out = "<D:response><D:href>";
  out += xml_escape(drive_href(prefix, props.path));
  out += "</D:href><D:propstat><D:prop><D:displayname>";
  out += props.path.empty() ? std::string("drive") : xml_escape(path_file_name(props.path));
  out += "</D:displayname>";
  out += props.is_folder ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  out += "<D:getcontentlength>";
  out += std::to_string(props.size);
  out += "</D:getcontentlength><D:getlastmodified>";
  out += http_date(props.modified);
  out += "</D:getlastmodified><D:creationdate>";
  out += creation_date(props.created);
  out += "</D:creationdate>";
  if (props.etag) {
    out += "<D:getetag>\"";
    out += xml_escape(*props.etag);
    out += "\"</D:getetag>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  return out;
}

std::string folder_multistatus(std::string_view folder_path, const std::vector<api::DriveNode>& children,
                               std::string_view prefix, std::string_view extra_entries) {
  std::string out(kXmlHeader);
  out += kMultistatusOpen;
  out += propfind_entry(EntryProps{.path = folder_path, .is_folder = true}, prefix);
  for (const api::DriveNode& child : children) out += propfind_entry(node_props(child), prefix);
  out += extra_entries;
  out += kMultistatusClose;
  return out;
}

std::string resource_multistatus(std::string_view entry) {
  std::string out(kXmlHeader);
  out += kMultistatusOpen;
  out += entry;
  out += kMultistatusClose;
  return out;
}

std::string server_root_multistatus(std::string_view target) {
  std::string out(kXmlHeader);
  out += kMultistatusOpen;
  out += "<D:response><D:href>";
  out += xml_escape(cut_query(target));
  out += "</D:href><D:propstat><D:prop><D:displayname>drive</D:displayname><D:resourcetype><D:collection/>"
         "</D:resourcetype><D:getcontentlength>0</D:getcontentlength><D:getlastmodified>";
  out += kEpochHttpDate;
  out += "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  out += kMultistatusClose;
  return out;
}

std::string proppatch_multistatus(std::string_view path, std::string_view body, std::string_view prefix) {
  ProppatchNames names = scan_proppatch(body);
  std::string out(kXmlHeader);
  out += "<D:multistatus";
  if (names.declarations.find(" xmlns:D=") == std::string::npos) out += " xmlns:D=\"DAV:\"";
  out += names.declarations;
  out += "><D:response><D:href>";
  out += xml_escape(drive_href(prefix, path));
  out += "</D:href><D:propstat><D:prop>";
  for (const std::string& name : names.properties) {
    out += '<';
    out += name;
    out += "/>";
  }
  out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  out += kMultistatusClose;
  return out;
}

std::string lock_discovery_body(std::string_view lock_root_href, std::string_view token) {
  std::string out(kXmlHeader);
  out += "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/></D:locktype>"
         "<D:lockscope><D:exclusive/></D:lockscope><D:depth>infinity</D:depth><D:timeout>Second-3600"
         "</D:timeout><D:locktoken><D:href>";
  out += xml_escape(token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  out += xml_escape(lock_root_href);
  out += "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

}  // namespace drive_core::webdav
