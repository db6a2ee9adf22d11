/*
 * Sends the jobs that changed in an LT3Raptor database since a stored cursor to the company's line
 * API. sync() reads the changed jobs, posts them in batches of 50, then uploads the files of each
 * job the reply links, skipping any whose hash was already sent under its key. The sent hashes and
 * the cursor live in a per-company state file that is loaded at the start. It is saved after every
 * batch and on a failed upload, and the cursor is advanced only after all batches succeed.
 */
#include "lt3raptor/connector.hpp"

#include <chrono>

#include "api/url.hpp"
#include "connectors/line_api.hpp"
#include "connectors/run_plan.hpp"
#include "connectors/state_file.hpp"
#include "crypto.hpp"
#include "lt3raptor/database.hpp"
#include "lt3raptor/job_record.hpp"
#include "lt3raptor/run_plan.hpp"

namespace drive_core::lt3raptor {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBatchSize = 50;

std::int64_t system_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

LT3RaptorConnector::LT3RaptorConnector(std::string_view api_base_url, std::string api_token, std::string company_id,
                                       fs::path database, const ConnectorWorld& world, UnixSeconds unix_now)
    : base_url_(api::without_trailing_slashes(api_base_url)),
      api_token_(std::move(api_token)),
      company_id_(std::move(company_id)),
      database_(std::move(database)),
      state_path_(connectors::state_file_path(world.paths, "lt3raptor", company_id_)),
      ca_file_(world.ca_file),
      unix_now_(unix_now ? std::move(unix_now) : UnixSeconds(system_unix_seconds)) {}

std::string LT3RaptorConnector::endpoint(std::string_view suffix) const {
  return api::company_endpoint(base_url_, company_id_, "lt3raptor", suffix);
}

Sent LT3RaptorConnector::load_sent() const {
  auto text = connectors::read_state_file(state_path_);
  // With no readable state file, the run starts from an empty Sent.
  if (!text) return {};
  return parse_sent(*text);
}

Result<void> LT3RaptorConnector::save_sent(const Sent& sent) const {
  return connectors::write_state_file(state_path_, render_sent(sent));
}

Result<std::int64_t> LT3RaptorConnector::count_jobs() const { return lt3raptor::count_jobs(database_); }

Result<Json> LT3RaptorConnector::post_sync(const Json& records) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint("sync");
  // Compact output with non-ASCII written as is. Invalid UTF-8 in a record is replaced instead of
  // throwing.
  request.body = Json{{"jobs", records}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.body_content_type = "application/json";
  return connectors::call_line_api(*http_, connectors::kLt3RaptorLabel, api_token_, std::move(request));
}

Result<void> LT3RaptorConnector::post_file(const std::string& job_id, const std::string& key,
                                           const std::string& file_name, std::string content) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint("file");
  request.form.push_back(http::FormPart{.name = "job_id", .value = job_id});
  request.form.push_back(http::FormPart{.name = "key", .value = key});
  request.form.push_back(http::FormPart{.name = "file", .value = std::move(content), .filename = file_name});
  DRIVE_TRY(connectors::call_line_api(*http_, connectors::kLt3RaptorLabel, api_token_, std::move(request)));
  return {};
}

Result<JobSyncCounts> LT3RaptorConnector::sync() {
  DRIVE_TRY(connectors::check_state_file_path(state_path_));
  if (!http_) {
    // Created on the first sync and reused by later ones.
    http_ = std::make_unique<http::Client>(connectors::line_api_settings(connectors::kJobLineTimeout, ca_file_));
  }

  Sent sent = load_sent();
  const std::int64_t now = unix_now_();
  // start_cursor decides the cursor from the stored one and the current time.
  sent.cursor = start_cursor(sent.cursor, now);
  DRIVE_TRY_DECLARE(ChangedJobs changed, read_changed_jobs(database_, sent.cursor));

  JobSyncCounts counts;
  counts.jobs_read = changed.jobs.size();
  // plan_batches splits the job indices into ranges of at most kBatchSize. For 120 jobs that is
  // 0–50, 50–100 and 100–120.
  for (const connectors::Batch& range : connectors::plan_batches(changed.jobs.size(), kBatchSize)) {
    Json records = Json::array();
    std::vector<std::string> ids;
    for (std::size_t i = range.begin; i < range.end; ++i) {
      records.push_back(changed.jobs[i].record);
      ids.push_back(changed.jobs[i].id);
    }
    DRIVE_TRY_DECLARE(Json reply, post_sync(records));
    // Frees this batch's records before any files are read.
    records = nullptr;
    const std::vector<std::string> matched = matched_ids(reply);
    // Counts every matched id, repeats included.
    counts.linked += matched.size();

    // One flag per id of this batch, so it is indexed from range.begin.
    const std::vector<bool> linked = connectors::named_in_reply(ids, matched);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      if (!linked[i - range.begin]) continue;
      JobWithFiles& job = changed.jobs[i];
      for (JobFile& file : job.files) {
        // Photos are read now, one at a time, and hashed from the very
        // bytes that are sent.
        std::optional<std::string> content = read_job_file_content(file);
        // A file that cannot be read is skipped and is not counted.
        if (!content) continue;
        std::string hash = sha256_hex(*content);
        if (!needs_upload(sent.files, file.key, hash)) continue;
        if (auto uploaded = post_file(job.id, file.key, file.file_name, std::move(*content)); !uploaded) {
          // Saves what was sent so far before returning, so hashes already uploaded are not sent
          // again next run.
          return fail(connectors::upload_failure_error(std::move(uploaded.error()), save_sent(sent)));
        }
        sent.files[file.key] = std::move(hash);
        ++counts.files_sent;
      }
      // Only linked jobs add to photos_missing.
      counts.photos_missing += job.photos_missing;
      job.files.clear();  // the drawings of a finished job are not needed again
    }
    // Saving after each batch keeps finished uploads recorded if a later batch fails; the cursor
    // is unchanged until the end.
    DRIVE_TRY(save_sent(sent));
  }
  // Moves past the changed jobs only now, so a run that stops early reads the same jobs again next
  // time.
  sent.cursor = end_cursor(sent.cursor, changed.new_cursor, now);
  DRIVE_TRY(save_sent(sent));
  return counts;
}

}  // namespace drive_core::lt3raptor
