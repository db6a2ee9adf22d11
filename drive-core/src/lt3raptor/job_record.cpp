/*
 * Turns one job's database rows into the JSON record sent to the service, plus the files to upload
 * with it. build_job_record looks up the job's edge style set and takes its trimmed reference. It
 * then adds one DXF drawing per exported page and one entry per photo found under Store. Only
 * after that does it build the record, because the record carries the page count and the
 * missing-photo count. A drawing carries its text inside the file entry; a photo carries only a
 * path, whose bytes read_job_file_content reads when asked.
 */
#include "lt3raptor/job_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "connectors/photo_files.hpp"
#include "dates.hpp"
#include "fs_util.hpp"
#include "lt3raptor/dxf.hpp"
#include "plain_name.hpp"
#include "text.hpp"

namespace drive_core::lt3raptor {
namespace {

namespace fs = std::filesystem;

// Removes every leading occurrence of `prefix`.
std::string strip_leading(std::string_view text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

// Null unless the value is a string. A string loses every leading copy of the prefix, so
// "cutoutcutoutSink" with "cutout" gives "Sink". An empty prefix leaves the text unchanged, which
// the empty check in strip_leading needs to stop an endless loop.
Json text_without_prefix(const Json* value, std::string_view prefix) {
  const std::string* text = as_string(value);
  if (text == nullptr) return nullptr;
  return strip_leading(*text, prefix);
}

// A positive size in centimetres as inches with two decimals; null otherwise.
Json inches_or_null(const Json* value) {
  auto cm = as_number(value);
  // NaN, zero and negative sizes all give null, because !(x > 0) holds for each of them; 254 cm
  // gives 100.0.
  if (!cm || !(*cm > 0)) return nullptr;
  return round_2(*cm / 2.54);
}

// Any number, zero and negatives included, is divided by the unit and rounded to two decimals; a
// non-number gives null.
Json rounded_or_null(const Json* value, double unit) {
  auto x = as_number(value);
  if (!x) return nullptr;
  return round_2(*x / unit);
}

// A member name as a signed 64-bit decimal: an optional sign, then digits.
std::optional<std::int64_t> parse_style_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone sign or empty text is no number. "+12" gives 12, and "1a" gives none.
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one value more.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // The check keeps value * 10 - digit at or above INT64_MIN. For "-9223372036854775808" the
    // last step lands exactly on INT64_MIN, which the minus sign then keeps.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Only the negative side can hold INT64_MIN, so "9223372036854775808" is refused here.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// Sums lengths over every drawing summary not marked isReference, converting each edge style's
// linear length from centimetres to feet (30.48 cm per foot). A total is kept under the style's
// name, or under "Edge {name}" when the name is no integer or the id is not in the job's style
// set. Two ids whose styles share one name add into one total, and a length that is not a number
// counts as zero.
Json edge_lengths(const Json& attributes, const StyleMap& styles) {
  std::map<std::string, double> totals;
  const Json* summaries = at_path(attributes, {"quantitySummary", "drawingSummaries"});
  if (summaries != nullptr && summaries->is_array()) {
    for (const Json& summary : *summaries) {
      if (is_true(member(summary, "isReference"))) continue;
      const Json* lengths = member(summary, "edgeStyleToLinearLength");
      if (lengths == nullptr || !lengths->is_object()) continue;
      for (const auto& [name, length] : lengths->items()) {
        std::string label;
        auto id = parse_style_id(name);
        auto style = id ? styles.find(*id) : styles.end();
        label = style != styles.end() ? style->second.name : "Edge " + name;
        totals[label] += as_number(&length).value_or(0.0) / 30.48;
      }
    }
  }
  // std::map hands the labels over in byte order. A total of 0.3 cm (about 0.0098 ft) falls under
  // the 0.01 floor below and is left out.
  Json edges = Json::object();
  for (const auto& [label, feet] : totals) {
    if (!(feet >= 0.01)) continue;  // also drops a total that is not a number
    edges[label] = round_2(feet);
  }
  return edges;
}

// One cutout per entry of categories.cutout, except entries whose quantity is the integer 0. An
// entry with no cutoutType value, or whose quantity is missing or not an integer, is still listed.
Json cutout_list(const Json& information) {
  Json cutouts = Json::array();
  const Json* entries = at_path(information, {"categories", "cutout"});
  if (entries == nullptr || !entries->is_array()) return cutouts;
  for (const Json& entry : *entries) {
    const Json* value = at_path(entry, {"properties", "cutoutType", "value"});
    if (value != nullptr) {
      auto quantity = as_i64(at_path(*value, {"quantity", "value"}));
      if (quantity && *quantity == 0) continue;
    }
    cutouts.push_back(decode_cutout_attributes(value));
  }
  return cutouts;
}

// A document id names one entry of a folder, never a path: one plain
// component. The extension adds no separator either.
bool is_photo_name(std::string_view document_id, std::string_view extension) {
  return is_plain_component(document_id) && extension.find_first_of(kNotInPlainComponent) == std::string_view::npos;
}

// The first sub-folder of Store that holds the photo as a regular file of
// an acceptable size, links not followed. The folder is listed anew on
// every call, in the order the file system gives.
std::optional<fs::path> find_photo(const fs::path& store, const std::string& file_name) {
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure to reach the next entry ends the search with what was looked at. lstat judges a
    // symbolic link itself, not its target.
    if (ec) break;
    fs::path candidate = it->path() / file_name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0 && connectors::is_acceptable_photo(st)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Rounds half away from zero to hundredths: 12.3456 becomes 1234.56, rounds to 1235 and gives
// 12.35.
double round_2(double x) { return std::round(x * 100.0) / 100.0; }

std::string sanitize_file_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': c = '-'; break;
      default: break;
    }
  }
  return out;
}

// Sanitizes first, then trims white space and keeps the first 80 characters as first_chars counts
// them. A blank text gives an empty base name.
std::string clip_base_name(std::string_view text) {
  const std::string sanitized = sanitize_file_name(text);
  return std::string(first_chars(trim_white_space(sanitized), 80));
}

// The cutout always has the same members, each null when its source is absent or of the wrong
// kind. With a null value, every lookup runs against a default-constructed Json instead.
Json decode_cutout_attributes(const Json* value) {
  const Json empty;
  const Json& v = value != nullptr ? *value : empty;
  Json cutout = Json::object();
  cutout["kind"] = text_without_prefix(at_path(v, {"radioOption", "value"}), "cutout");
  cutout["brand"] = trimmed_text_or_null(at_path(v, {"brand", "value"}));
  cutout["model"] = trimmed_text_or_null(at_path(v, {"model", "value"}));
  cutout["mount"] = text_without_prefix(at_path(v, {"sinkMountType", "value", "radioOption", "value"}), "sink");
  cutout["width_in"] = inches_or_null(at_path(v, {"size", "value", "width"}));
  cutout["height_in"] = inches_or_null(at_path(v, {"size", "value", "height"}));
  auto quantity = as_i64(at_path(v, {"quantity", "value"}));
  cutout["quantity"] = quantity ? Json(*quantity) : Json(nullptr);
  // Notes are trimmed first, and each CR then becomes LF, so a CRLF line end turns into two LFs.
  Json notes = trimmed_text_or_null(at_path(v, {"notes", "value"}));
  if (notes.is_string()) {
    for (char& c : notes.get_ref<std::string&>()) {
      if (c == '\r') c = '\n';
    }
  }
  cutout["notes"] = std::move(notes);
  return cutout;
}

// Ticks count from kUnixEpochTicks in steps of kTicksPerSecond, and any fraction of a second is
// dropped. A subtraction that overflows leaves 0 seconds, and a year outside 0 to 9999 gives the
// fixed 1970 text. For example, ticks equal to kUnixEpochTicks give "1970-01-01T00:00:00+00:00".
std::string ticks_to_rfc3339(std::int64_t ticks) {
  std::int64_t since_epoch = 0;
  std::int64_t seconds = 0;
  if (!__builtin_sub_overflow(ticks, kUnixEpochTicks, &since_epoch)) {
    seconds = since_epoch / kTicksPerSecond;  // C++ division truncates toward zero
  }
  const CivilTime c = civil_from_unix(seconds);
  if (c.year < 0 || c.year > 9999) return "1970-01-01T00:00:00+00:00";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

namespace {

// The job's edge style set, which names the edges and the DXF layers.
StyleMap job_styles(const Json& attributes, const JobLookups& lookups) {
  // A missing, non-string or unknown edgeStyleSetId gives an empty map, so every layer falls back
  // to "LT3_{id}" and every edge label to "Edge {name}".
  if (const std::string* set_id = as_string(member(attributes, "edgeStyleSetId"))) {
    if (auto it = lookups.style_sets.find(*set_id); it != lookups.style_sets.end()) return it->second;
  }
  return {};
}

// One drawing per page that the page order names and that is exported;
// answers how many were added.
std::int64_t add_page_drawings(const JobInput& job, const StyleMap& styles, const std::string& reference,
                               std::vector<JobFile>& files) {
  std::string page_base;
  if (!reference.empty()) {
    page_base = reference;
  } else if (job.name) {
    page_base = std::string(trim_white_space(*job.name));
  } else {
    page_base = "LT3 job";
  }
  // Clipping can still leave the base empty, for example when the name is all blanks.
  page_base = clip_base_name(page_base);
  std::int64_t page_files = 0;
  if (const Json* sequence = member(job.attributes, "documentSequence"); sequence != nullptr && sequence->is_array()) {
    std::int64_t number = 0;
    for (const Json& entry : *sequence) {
      const std::string* page_id = as_string(&entry);
      if (page_id == nullptr) continue;
      // The number counts every string entry in the sequence, skipped pages included, so it
      // matches the page's place in the order. With ["a","b","c"] and "b" marked reference-only,
      // the files are "{base} - Page 1.dxf" and "{base} - Page 3.dxf".
      ++number;
      auto page = job.pages.find(*page_id);
      if (page == job.pages.end() || is_true(member(page->second, "isReferenceOnly"))) continue;
      std::optional<std::string> dxf = write_dxf_page(page->second, styles);
      if (!dxf) continue;
      // The key "page:{id}" depends only on the page id, so a page keeps its key from run to run
      // while its file name can change with the reference.
      files.push_back(JobFile{"page:" + *page_id, fmt::format("{} - Page {}.dxf", page_base, number), std::move(*dxf),
                              std::nullopt});
      ++page_files;
    }
  }
  return page_files;
}

// Photos: found by document id and extension in a sub-folder of Store;
// answers how many were not found.
std::int64_t add_photos(const JobInput& job, const std::string& reference, const std::optional<fs::path>& store,
                        std::vector<JobFile>& files) {
  // Photo names use the reference alone; they do not fall back to the job name as drawings do.
  const std::string photo_base = clip_base_name(reference);
  std::int64_t missing = 0;
  for (const auto& [document_id, document] : job.documents) {
    const std::string* given_extension = as_string(member(document, "fileExtension"));
    // A document without a string fileExtension is looked for as "{id}.jpg".
    const std::string extension = given_extension != nullptr ? *given_extension : "jpg";
    std::optional<fs::path> found;
    // Without a Store folder, or when the id or extension could name a path, the photo counts as
    // missing and no lookup is made.
    if (store && is_photo_name(document_id, extension)) found = find_photo(*store, document_id + "." + extension);
    if (!found) {
      ++missing;
      continue;
    }
    std::int64_t number = 1;
    // The stored index is zero-based, so index 0 gives "Photo 1". No index, or the largest int64
    // (whose +1 would overflow), gives 1.
    if (auto index = as_i64(member(document, "index")); index && *index < std::numeric_limits<std::int64_t>::max()) {
      number = *index + 1;
    }
    files.push_back(JobFile{
        "photo:" + document_id, fmt::format("{} - Photo {}.{}", photo_base, number, extension), {}, std::move(found)});
  }
  return missing;
}

// The record. nlohmann's object keeps its members in byte order of the
// names, as every object the program builds at run time.
Json job_record(const JobInput& job, const JobLookups& lookups, const StyleMap& styles, const std::string& reference,
                std::int64_t page_files, std::int64_t missing) {
  const Json& attributes = job.attributes;
  const Json& information = job.information;
  Json record = Json::object();
  record["id"] = job.id;
  // The address is the job row's own name, trimmed; it is null when the row has no name.
  record["address"] = job.name ? Json(std::string(trim_white_space(*job.name))) : Json(nullptr);
  record["reference"] = reference;
  auto status_id = as_i64(member(attributes, "jobStatusId"));
  record["status_id"] = status_id ? Json(*status_id) : Json(nullptr);
  Json status = nullptr;
  if (status_id) {
    if (auto it = lookups.statuses.find(*status_id); it != lookups.statuses.end()) status = it->second;
  }
  record["status"] = std::move(status);
  // Area goes from square centimetres to square feet at 929.0304 cm² per ft², so 92903.04 gives
  // 100; linear length goes from centimetres to feet.
  record["area_sqft"] = rounded_or_null(member(attributes, "areaSize"), 929.0304);
  record["linear_ft"] = rounded_or_null(member(attributes, "linearLength"), 30.48);
  record["pages"] = page_files;
  // photos counts every document row, found or not, while photos_missing holds the ones add_photos
  // could not find.
  record["photos"] = static_cast<std::int64_t>(job.documents.size());
  record["photos_missing"] = missing;
  record["edges"] = edge_lengths(attributes, styles);
  record["cutouts"] = cutout_list(information);
  record["customer"] = trimmed_text_or_null(at_path(information, {"customer", "properties", "name", "value"}));
  record["customer_phone"] = trimmed_text_or_null(at_path(information, {"customer", "properties", "phone", "value"}));
  record["customer_email"] = trimmed_text_or_null(at_path(information, {"customer", "properties", "email", "value"}));
  record["account"] = trimmed_text_or_null(at_path(information, {"account", "properties", "name", "value"}));
  const Json* site = at_path(information, {"jobInfo", "properties", "address", "value"});
  record["site_address"] = site != nullptr ? trimmed_text_or_null(member(*site, "addressLine1")) : Json(nullptr);
  record["site_city"] = site != nullptr ? trimmed_text_or_null(member(*site, "locality")) : Json(nullptr);
  record["notes"] = trimmed_text_or_null(member(attributes, "jobNotes"));
  Json templated_by = nullptr;
  if (const std::string* user =
          as_string(at_path(information, {"jobInfo", "properties", "jobByUsers", "value", "templatedBy", "value"}))) {
    // The user id is resolved through the lookups; an unknown user gives null rather than the raw
    // id.
    if (auto it = lookups.users.find(*user); it != lookups.users.end()) templated_by = it->second;
  }
  record["templated_by"] = std::move(templated_by);
  record["template_date"] = trimmed_text_or_null(
      at_path(information, {"jobInfo", "properties", "jobByDate", "value", "templateDate", "value"}));
  record["updated_at"] = ticks_to_rfc3339(job.updated_at);
  return record;
}

}  // namespace

JobWithFiles build_job_record(const JobInput& job, const JobLookups& lookups, const std::optional<fs::path>& store) {
  const StyleMap styles = job_styles(job.attributes, lookups);
  // Reference, never null.
  std::string reference;
  // The reference stays empty when the member is absent or not a string.
  if (const std::string* text = as_string(member(job.attributes, "reference"))) {
    reference = std::string(trim_white_space(*text));
  }
  JobWithFiles out;
  // Drawings are added before photos, so the file list holds page drawings in sequence order, then
  // photos in document order.
  const std::int64_t page_files = add_page_drawings(job, styles, reference, out.files);
  const std::int64_t missing = add_photos(job, reference, store, out.files);
  out.record = job_record(job, lookups, styles, reference, page_files, missing);
  out.id = job.id;
  out.photos_missing = static_cast<std::uint64_t>(missing);
  return out;
}

std::optional<std::string> read_job_file_content(const JobFile& file) {
  // A drawing gives a copy of its stored text. A photo is opened again at the path where it was
  // found, and O_NOFOLLOW refuses a link that now stands at its last component.
  if (!file.photo) return file.content;
  // O_NONBLOCK: a FIFO put in the photo's place since it was found opens at
  // once and is refused by the fstat below, instead of stalling the run.
  fs_util::Fd fd(::open(file.photo->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !connectors::is_acceptable_photo(st)) return std::nullopt;
  // At most the size seen now: a file that grows meanwhile stays bounded.
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    auto n = fs_util::read_some(fd.get(), content.data() + done, content.size() - done);
    if (!n) return std::nullopt;
    if (*n == 0) break;  // cut short while we read: send what it holds
    done += *n;
  }
  content.resize(done);
  // A photo that reads as empty gives none, as does a failed open, fstat, size check or read.
  if (content.empty()) return std::nullopt;
  return content;
}

}  // namespace drive_core::lt3raptor
