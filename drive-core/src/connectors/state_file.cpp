/*
 * Locates, writes and reads the per-company state files. A company id that is not one plain
 * component gives no path, and every writer meets that through check_state_file_path as an Io
 * error before touching the disk. StateFileSaver replaces the file through a temporary file on
 * each save and batches the syncs to disk, with last_flush_ and unflushed_ recording whether a
 * flush is owed. read_state_file sweeps leftover temporaries before it reads.
 */
#include "connectors/state_file.hpp"

#include <system_error>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "plain_name.hpp"

namespace drive_core::connectors {

std::optional<std::filesystem::path> state_file_path(const Paths& paths, std::string_view prefix,
                                                     std::string_view company_id) {
  if (!is_plain_component(company_id)) return std::nullopt;
  return paths.data_dir() / fmt::format("{}-{}.json", prefix, company_id);
}

Result<void> check_state_file_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return fail(Error(ErrorKind::Io, "the company id is not a valid file name"));
  return {};
}

Result<void> write_state_file(const std::optional<std::filesystem::path>& path, std::string_view bytes) {
  DRIVE_TRY(check_state_file_path(path));
  if (path->has_parent_path()) DRIVE_TRY(fs_util::create_private_dirs(path->parent_path()));
  return fs_util::write_file_replacing(*path, bytes);
}

StateFileSaver::StateFileSaver(std::optional<std::filesystem::path> path,
                               std::chrono::steady_clock::duration flush_every, Clock clock)
    : path_(std::move(path)), flush_every_(flush_every), clock_(std::move(clock)) {
  // last_flush_ starts at construction, so with a 5 s interval a save at 1 s is not flushed and a
  // save at 6 s is.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  last_flush_ = clock_();
}

StateFileSaver::~StateFileSaver() { (void)finish(); }

Result<void> StateFileSaver::save(std::string_view bytes) {
  DRIVE_TRY(check_state_file_path(path_));
  if (!folder_made_ && path_->has_parent_path()) DRIVE_TRY(fs_util::create_private_dirs(path_->parent_path()));
  // Reached only after the folder was created, because DRIVE_TRY returns on failure, so a later
  // save retries a folder that failed.
  folder_made_ = true;
  DRIVE_TRY_DECLARE(auto temp, fs_util::OwnedTempFile::create(fs_util::replacement_temp_path(*path_)));
  DRIVE_TRY(fs_util::write_all(temp.fd(), bytes));
  DRIVE_TRY(temp.rename_into(*path_));
  unflushed_ = true;
  // A save whose flush fails has still replaced the file; the error reports only the sync.
  if (clock_() - last_flush_ >= flush_every_) return flush();
  return {};
}

Result<void> StateFileSaver::finish() {
  if (!unflushed_) return {};
  return flush();
}

Result<void> StateFileSaver::flush() {
  // Both fields are reset before syncing, so a failed sync is not retried by finish() or the
  // destructor until another save marks the file unflushed again.
  unflushed_ = false;
  last_flush_ = clock_();
  DRIVE_TRY(fs_util::sync_file(*path_));
  return fs_util::sync_folder(path_->has_parent_path() ? path_->parent_path() : std::filesystem::path("."));
}

std::optional<std::string> read_state_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  const std::string name = path->filename().string();
  // Temporaries are swept before the file is read, even when the file itself turns out to be
  // missing.
  fs_util::remove_orphans(path->has_parent_path() ? path->parent_path() : std::filesystem::path("."),
                          [&name](std::string_view file) { return fs_util::is_replacement_temp_name(file, name); });
  // Only a regular file is read: a FIFO or device in its place must not
  // block a run.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = fs_util::read_file(*path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace drive_core::connectors
