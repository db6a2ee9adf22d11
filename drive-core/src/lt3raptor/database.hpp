#pragma once
// Finding and reading LT3Raptor's SQLite database, strictly read-only.
//
// The database lives in the user's LT3Raptor package folder under the
// "Packages" root of the local application data (Paths::packages_root). Every
// call opens its own connection (read-only, no mutex, no URI, 10-second busy
// time-out) and closes it before it returns, on success and on failure. The
// database is never written. Blocking; call from a thread that may block.
// Errors: kind Sqlite with SQLite's own message; opening adds "open {path}",
// also over its own refusal (kind Io) of a database, journal or WAL that is
// no regular file (a FIFO there would block SQLite's open for good).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "lt3raptor/job_record.hpp"
#include "paths.hpp"

struct sqlite3;

namespace drive_core::lt3raptor {

// Folder names of LT3Raptor's package begin with this (case-sensitive).
inline constexpr std::string_view kPackagePrefix = "c9769af5-82f6-477d-bba2-6c296de89f6c_";

struct ConnectionCloser {
  void operator()(sqlite3* db) const;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct ChangedJobs {
  std::vector<JobWithFiles> jobs;  // ascending change time of the job rows
  std::int64_t new_cursor = 0;     // largest change time of job-related rows, read first
};

// The database file of the first package folder, in the order the file
// system lists them, that holds "LocalState/Database/raptor.v5.db" as a
// regular file. None when there is none; never fails.
std::optional<std::filesystem::path> find_lt3raptor_database(const Paths& paths);

Result<Connection> open_lt3raptor_database(const std::filesystem::path& path);

// The number of job entities.
Result<std::int64_t> count_jobs(const std::filesystem::path& database);

// Every job whose own row, or one of whose pages, job-information rows or
// documents, changed after `cursor`, as records and files.
Result<ChangedJobs> read_changed_jobs(const std::filesystem::path& database, std::int64_t cursor);

// (id, attributes) of one job's child rows that `sql` selects with the job
// id as ?1. Rows that cannot be read are skipped; a failing step ends the
// rows. Only a statement that cannot be prepared or bound fails.
Result<std::vector<std::pair<std::string, Json>>> read_child_entities(sqlite3* db, std::string_view sql,
                                                                      std::string_view job_id);

}  // namespace drive_core::lt3raptor
