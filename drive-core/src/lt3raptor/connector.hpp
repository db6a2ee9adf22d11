#pragma once
// The LT3Raptor job connector: one run sends every job changed since the
// stored cursor to the service in batches of 50, then uploads the drawings
// and photos of the jobs the service linked, skipping files whose SHA-256
// matches what was last sent under their key.
//
// A connector is built afresh for every run (or connection test) and used
// by one thread. Its state file (lt3raptor/sent.hpp,
// "lt3raptor-{company}.json") holds the cursor and the file hashes; it is
// written whole and atomically after each batch, before a failing upload
// ends the run, and at the end. Runs are blocking: database reads, file
// reads and requests happen on the calling thread, strictly one after
// another. The base URL it is given is one the token may go to: the shell
// checked it (lt3raptor/round.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.hpp"
#include "connectors/world.hpp"
#include "error.hpp"
#include "lt3raptor/attributes.hpp"
#include "lt3raptor/counts.hpp"
#include "lt3raptor/sent.hpp"

namespace drive_core::lt3raptor {

// The connector reads world.paths (its state file) and world.ca_file.
using connectors::ConnectorWorld;

using connectors::UnixSeconds;

class LT3RaptorConnector {
 public:
  // No I/O; trailing "/" of the base URL are dropped. `unix_now` dates the
  // first cursor and bounds the last; the system clock when unset.
  LT3RaptorConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                     std::filesystem::path database, const ConnectorWorld& world, UnixSeconds unix_now = {});

  // "{base}/companies/{company}/lt3raptor/{suffix}", the company id
  // percent-encoded as one path segment.
  std::string endpoint(std::string_view suffix) const;
  // None when the company id is not a plain file name: loading then gives
  // a fresh record and saving fails.
  const std::optional<std::filesystem::path>& state_path() const { return state_path_; }

  // A fresh record when the file is missing, unreadable or invalid, or
  // when there is no state path. Nothing is logged.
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
  std::optional<std::filesystem::path> ca_file_;
  UnixSeconds unix_now_;
  std::unique_ptr<http::Client> http_;  // made by the first sync
};

}  // namespace drive_core::lt3raptor
