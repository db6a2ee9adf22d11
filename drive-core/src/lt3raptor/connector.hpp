#pragma once
// The LT3Raptor job connector: one run sends every job changed since the
// stored cursor to the service in batches of 50, then uploads the drawings
// and photos of the jobs the service linked, skipping files whose SHA-256
// matches what was last sent under their key.
//
// A connector is built afresh for every run and used by one thread. Its
// state file (connectors/state_file.hpp, "lt3raptor-{company}.json") holds
// the cursor and the file hashes; it is written whole and atomically after
// each batch, before a failing upload ends the run, and at the end. Runs are
// blocking: database reads, file reads and requests happen on the calling
// thread, strictly one after another. The bearer token goes only to a base
// URL that the injected check accepts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "connectors/world.hpp"
#include "error.hpp"
#include "lt3raptor/attributes.hpp"

namespace drive_core::lt3raptor {

// The state file's record.
struct Sent {
  std::int64_t cursor = 0;                   // change ticks; 0: none set yet
  std::map<std::string, std::string> files;  // file key -> hex SHA-256 last sent
};

// A fresh record for a missing or invalid text: "cursor" (a signed 64-bit
// integer) and "files" (an object of strings) are required, unknown members
// ignored, and a member given twice makes the text invalid.
Sent parse_sent(std::string_view text);
// Compact JSON, "cursor" first.
std::string render_sent(const Sent& sent);

struct JobSyncCounts {
  std::uint64_t jobs_read = 0;
  std::uint64_t linked = 0;
  std::uint64_t files_sent = 0;
  std::uint64_t photos_missing = 0;
};

// The change ticks 90 days before a Unix time (whole seconds).
std::int64_t initial_cursor(std::int64_t unix_seconds);

// The cursor a run starts from at `unix_now`: the stored one, or the initial
// cursor when none is set yet or the stored one lies after now. LT3Raptor
// stamps changes with this computer's clock, so a cursor past now can only
// come from a bogus change time, and it would hide every later change.
std::int64_t start_cursor(std::int64_t stored, std::int64_t unix_now);
// The cursor a run ends with: the larger of the cursor and the newest change
// time read, but never past now. A job stamped in the future is then read
// again by later runs (its files skipped by their hashes) instead of
// pinning the cursor where no later job is ever read.
std::int64_t end_cursor(std::int64_t cursor, std::int64_t newest_change, std::int64_t unix_now);

// The connector reads paths, ca_file, check_api_url (required) and unix_now.
using connectors::ConnectorWorld;

class LT3RaptorConnector {
 public:
  // No I/O; trailing "/" of the base URL are dropped. sync() replaces the
  // base URL with the one the check answers.
  LT3RaptorConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                     std::filesystem::path database, ConnectorWorld world);

  // "{base}/companies/{company}/lt3raptor/{suffix}", the company id
  // percent-encoded as one path segment.
  std::string endpoint(std::string_view suffix) const;
  // None when the company id is not a plain file name: loading then gives
  // a fresh record and saving fails.
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

  Sent load_sent() const;
  // Creates the data folder as needed and replaces the file atomically
  // (connectors::write_state_file and its errors).
  Result<void> save_sent(const Sent& sent) const;

  Result<JobSyncCounts> sync();
  Result<std::int64_t> count_jobs() const;

 private:
  Result<Json> post_sync(const Json& records) const;
  Result<void> post_file(const std::string& job_id, const std::string& key, const std::string& file_name,
                         std::string content) const;

  std::string base_url_;
  std::string api_token_;
  std::string company_id_;
  std::filesystem::path database_;
  std::optional<std::filesystem::path> state_path_;
  ConnectorWorld world_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace drive_core::lt3raptor
