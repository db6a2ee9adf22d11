#include "lt3raptor/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

#include "fs_util.hpp"
#include "sqlite/statement.hpp"
#include "text.hpp"

namespace drive_core::lt3raptor {
namespace {

namespace fs = std::filesystem;
using sqlite::Statement;

constexpr std::string_view kCountQuery = "SELECT COUNT(*) FROM entity WHERE type_id = 400";
constexpr std::string_view kCursorQuery =
    "SELECT COALESCE(MAX(updated_at), 0) FROM entity WHERE type_id IN (400, 401, 404, 405)";
constexpr std::string_view kJobsQuery =
    "SELECT id, name, attributes, updated_at FROM entity WHERE type_id = 400 AND (updated_at > ?1 OR id IN "
    "(SELECT parent_id FROM entity WHERE type_id IN (401, 404, 405) AND updated_at > ?1)) ORDER BY updated_at";
constexpr std::string_view kInformationQuery = "SELECT attributes FROM entity WHERE parent_id = ?1 AND type_id = 404";
constexpr std::string_view kPagesQuery = "SELECT id, attributes FROM entity WHERE parent_id = ?1 AND type_id = 401";
constexpr std::string_view kDocumentsQuery = "SELECT id, attributes FROM entity WHERE parent_id = ?1 AND type_id = 405";

// A text column that must be UTF-8 text.
Result<std::string> text_column(const Statement& statement, int column) {
  auto text = statement.column_text(column);
  if (!text) return text;
  if (!is_valid_utf8(*text)) {
    return std::unexpected(Error(ErrorKind::Sqlite, fmt::format("column {} is not UTF-8 text", column)));
  }
  return text;
}

Result<std::optional<std::string>> optional_text_column(const Statement& statement, int column) {
  if (statement.column_is_null(column)) return std::optional<std::string>();
  DRIVE_TRY_DECLARE(auto text, text_column(statement, column));
  return std::optional<std::string>(std::move(text));
}

// The first column of the first row as a 64-bit integer.
Result<std::int64_t> single_integer(sqlite3* db, std::string_view sql) {
  DRIVE_TRY_DECLARE(auto statement, Statement::prepare(db, sql));
  DRIVE_TRY_DECLARE(auto row, statement.step());
  if (!row) return std::unexpected(Error(ErrorKind::Sqlite, "query returned no rows"));
  return statement.column_int64(0);
}

struct JobRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> attributes;
  std::int64_t updated_at = 0;
};

Result<std::vector<JobRow>> read_job_rows(sqlite3* db, std::int64_t cursor) {
  DRIVE_TRY_DECLARE(auto statement, Statement::prepare(db, kJobsQuery));
  DRIVE_TRY(statement.bind_int64(1, cursor));
  std::vector<JobRow> rows;
  for (;;) {
    DRIVE_TRY_DECLARE(auto more, statement.step());
    if (!more) break;
    JobRow row;
    DRIVE_TRY_ASSIGN(row.id, text_column(statement, 0));
    DRIVE_TRY_ASSIGN(row.name, optional_text_column(statement, 1));
    DRIVE_TRY_ASSIGN(row.attributes, optional_text_column(statement, 2));
    DRIVE_TRY_ASSIGN(row.updated_at, statement.column_int64(3));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The job-information attributes: the first row's, parsed; null when the
// job has none.
Result<Json> read_information(sqlite3* db, const std::string& job_id) {
  DRIVE_TRY_DECLARE(auto statement, Statement::prepare(db, kInformationQuery));
  DRIVE_TRY(statement.bind_text(1, job_id));
  DRIVE_TRY_DECLARE(auto row, statement.step());
  if (!row) return Json(nullptr);
  DRIVE_TRY_DECLARE(auto text, optional_text_column(statement, 0));
  return parse_attributes(text);
}

// LT3Raptor's folder is outside the program: a FIFO at the database, or at
// the journal or WAL that SQLite opens beside it, would block SQLite's
// open(2), and with it every run, until something writes to it. The
// database is opened here without blocking and its kind read from that
// descriptor; a journal or WAL, when there, must be a regular file too. A
// file that cannot be opened is left for SQLite to report.
Result<void> check_database_files(const fs::path& path) {
  fs_util::Fd database(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (database.valid() && ::fstat(database.get(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return fail(Error(ErrorKind::Io, "the database is not a regular file"));
  }
  for (const char* suffix : {"-journal", "-wal"}) {
    fs::path beside = path;
    beside += suffix;
    if (::stat(beside.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      return fail(Error(ErrorKind::Io,
                        fmt::format("{} beside the database is not a regular file", beside.filename().string())));
    }
  }
  return {};
}

}  // namespace

void ConnectionCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::optional<fs::path> find_lt3raptor_database(const Paths& paths) {
  std::error_code ec;
  fs::directory_iterator it(paths.packages_root / "Packages", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An entry that cannot be read is passed over. (A failed read of the
    // folder itself leaves the iterator at its end, which ends the search
    // with what was looked at.)
    ec.clear();
    const std::string name = utf8_lossy(it->path().filename().native());
    if (!name.starts_with(kPackagePrefix)) continue;
    fs::path database = it->path() / "LocalState" / "Database" / "raptor.v5.db";
    std::error_code status_ec;
    if (fs::is_regular_file(database, status_ec)) return database;
  }
  return std::nullopt;
}

Result<Connection> open_lt3raptor_database(const fs::path& path) {
  if (auto checked = check_database_files(path); !checked) {
    return std::unexpected(std::move(checked.error()).context(fmt::format("open {}", path.string())));
  }
  sqlite3* raw = nullptr;
  // Read-only, without SQLite's own mutex (one task uses the connection),
  // without CREATE and without URI names.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) {
    Error error(ErrorKind::Sqlite, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    return std::unexpected(std::move(error).context(fmt::format("open {}", path.string())));
  }
  // Wait while LT3Raptor holds its write lock.
  if (sqlite3_busy_timeout(db.get(), 10'000) != SQLITE_OK) return std::unexpected(sqlite::sqlite_error(db.get()));
  return db;
}

Result<std::int64_t> count_jobs(const fs::path& database) {
  DRIVE_TRY_DECLARE(auto db, open_lt3raptor_database(database));
  return single_integer(db.get(), kCountQuery);
}

Result<std::vector<std::pair<std::string, Json>>> read_child_entities(sqlite3* db, std::string_view sql,
                                                                      std::string_view job_id) {
  DRIVE_TRY_DECLARE(auto statement, Statement::prepare(db, sql));
  DRIVE_TRY(statement.bind_text(1, job_id));
  std::vector<std::pair<std::string, Json>> children;
  for (;;) {
    auto more = statement.step();
    if (!more || !*more) break;
    auto id = text_column(statement, 0);
    auto attributes = optional_text_column(statement, 1);
    if (!id || !attributes) continue;
    children.emplace_back(std::move(*id), parse_attributes(*attributes));
  }
  return children;
}

Result<ChangedJobs> read_changed_jobs(const fs::path& database, std::int64_t cursor) {
  DRIVE_TRY_DECLARE(auto db, open_lt3raptor_database(database));
  ChangedJobs changed;
  // Read first, so a change made while this run reads is read again next time.
  DRIVE_TRY_ASSIGN(changed.new_cursor, single_integer(db.get(), kCursorQuery));
  DRIVE_TRY_DECLARE(JobLookups lookups, read_job_lookups(db.get()));
  std::optional<fs::path> store;
  if (fs::path grandparent = database.parent_path().parent_path(); !grandparent.empty()) {
    store = grandparent / "Store";
  }
  DRIVE_TRY_DECLARE(std::vector<JobRow> rows, read_job_rows(db.get(), cursor));
  changed.jobs.reserve(rows.size());
  for (JobRow& row : rows) {
    JobInput job;
    job.id = std::move(row.id);
    job.name = std::move(row.name);
    job.attributes = parse_attributes(row.attributes);
    row.attributes.reset();
    job.updated_at = row.updated_at;
    DRIVE_TRY_ASSIGN(job.information, read_information(db.get(), job.id));
    DRIVE_TRY_DECLARE(auto pages, read_child_entities(db.get(), kPagesQuery, job.id));
    for (auto& [id, attributes] : pages) job.pages.insert_or_assign(std::move(id), std::move(attributes));
    DRIVE_TRY_ASSIGN(job.documents, read_child_entities(db.get(), kDocumentsQuery, job.id));
    changed.jobs.push_back(build_job_record(job, lookups, store));
  }
  return changed;
}

}  // namespace drive_core::lt3raptor
