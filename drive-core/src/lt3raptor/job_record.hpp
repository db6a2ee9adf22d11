#pragma once
// One LT3Raptor job as the record the cloud service links, and the files
// that go with it: one DXF drawing per exported page, then the photos found
// in LT3Raptor's Store folder.
//
// build_job_record never fails: a missing or odd value becomes a JSON null,
// an empty text, a default or a skipped file. It reads the file system
// (lists the Store folder, reads a photo's own metadata) but holds no photo
// bytes: a photo is read when it is sent (read_job_file_content), so a run
// keeps at most one photo in memory. Blocking; thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lt3raptor/attributes.hpp"
#include "lt3raptor/lookups.hpp"

namespace drive_core::lt3raptor {

// LT3Raptor's change ticks: 100-ns units since 0001-01-01 UTC.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
inline constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;  // 1970-01-01

// A drawing or a photo to upload. Photos that connectors::is_acceptable_photo
// (connectors/photo_files.hpp) refuses, too large or empty, count as not
// found and have no JobFile.
struct JobFile {
  std::string key;                             // "page:{id}" or "photo:{id}"; names the file across runs
  std::string file_name;                       // sent as the upload's file name
  std::string content;                         // page drawings: the DXF text
  std::optional<std::filesystem::path> photo;  // photos: where to read the bytes when sent
};

struct JobInput {
  std::string id;
  std::optional<std::string> name;
  Json attributes;                                      // null when unreadable
  Json information;                                     // the job-information entity's attributes; null when none
  std::unordered_map<std::string, Json> pages;          // page id -> attributes
  std::vector<std::pair<std::string, Json>> documents;  // (document id, attributes), in order
  std::int64_t updated_at = 0;                          // 100-ns ticks since 0001-01-01 UTC
};

struct JobWithFiles {
  Json record;                 // the 22-member object sent to the service
  std::vector<JobFile> files;  // pages first, then photos
  // The record's "id" and "photos_missing", carried for the run, which
  // matches the job to the service's reply and counts what it lacks.
  std::string id;
  std::uint64_t photos_missing = 0;
};

JobWithFiles build_job_record(const JobInput& job, const JobLookups& lookups,
                              const std::optional<std::filesystem::path>& store);

// The bytes to send for a file: the drawing's text, or the photo read from
// disk now. None when the photo is no longer an acceptable photo (a regular
// file of 1 byte to 30 MiB, the link itself not followed) or cannot be read; it is then left out, as at the first look.
std::optional<std::string> read_job_file_content(const JobFile& file);

// Each of \ / : * ? " < > | becomes "-"; everything else stays.
std::string sanitize_file_name(std::string_view text);

// A base name for files: sanitised, trimmed, its first 80 characters.
std::string clip_base_name(std::string_view text);

// The cutout object of one "cutoutType" value.
Json decode_cutout_attributes(const Json* value);

// x rounded to two decimals, half away from zero.
double round_2(double x);

// RFC 3339 UTC with whole seconds ("2024-05-01T12:34:56+00:00") of a tick
// count; the fraction of a second is dropped toward zero. A tick count
// whose time has no four-digit year gives the Unix epoch.
std::string ticks_to_rfc3339(std::int64_t ticks);

}  // namespace drive_core::lt3raptor
