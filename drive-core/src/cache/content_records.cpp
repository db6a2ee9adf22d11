// Recording content files: the copy or staged group put in place, made
// durable, then its rows written; and the reads of those rows.
#include "cache/content_records.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <unordered_set>

#include "cache/sql_steps.hpp"
#include "crypto.hpp"
#include "scope_exit.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

Result<std::optional<std::string>> ContentRecords::cached_etag(std::string_view path) {
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("SELECT etag FROM cached_files WHERE path = ?1"));
  DRIVE_TRY(stmt.bind_text(1, path));
  DRIVE_TRY_DECLARE(auto row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::nullopt;
  DRIVE_TRY_DECLARE(auto text, stmt.column_text(0));
  return std::optional<std::string>(std::move(text));
}

namespace {

// The size of the regular file `fd` holds; 0 for anything else.
std::uint64_t size_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// The size content_size() counts for the entry at `path` (links followed):
// a regular file's, else 0.
std::uint64_t size_at(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// The first sync of a recorded group: every staged file's bytes on disk
// before any takes its name, since a rename may reach the disk before the
// bytes it names and leave a torn file under a content name. Each file is
// flushed (a failure fails that file in `outcome`) and the content folder
// synced, for a two-digit folder that another caller has made but not yet
// synced; or the whole file system is synced at once, whose failure fails
// them all.
Result<void> settle_staged(std::vector<StagedContent>& group, std::vector<Result<fs::path>>& outcome,
                           const fs::path& content_dir, fs_util::GroupDurability way) {
  if (way == fs_util::GroupDurability::SyncFileSystem) return fs_util::sync_file_system(content_dir);
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (auto flushed = group[i].file.flush(); !flushed) outcome[i] = std::unexpected(std::move(flushed.error()));
  }
  return fs_util::sync_folder(content_dir);
}

// The second: the names the renames gave, in `folders`, on disk before any
// row names them.
Result<void> settle_names(const std::set<fs::path>& folders, const fs::path& content_dir,
                          fs_util::GroupDurability way) {
  if (way == fs_util::GroupDurability::SyncFileSystem) return fs_util::sync_file_system(content_dir);
  for (const fs::path& folder : folders) DRIVE_TRY(fs_util::sync_folder(folder));
  return {};
}

}  // namespace

ContentRecords::ContentRecords(ContentFolder& folder, StoreConnection& connection)
    : folder_(folder), connection_(connection), group_durability_(fs_util::group_durability(folder.content_dir())) {}

Result<fs::path> ContentRecords::mark_cached(std::string_view path, const fs::path& source,
                                             const std::optional<std::string>& etag) {
  DRIVE_TRY_DECLARE(const ContentFolder::InUse in_use, folder_.use_for_change());
  fs::path target = folder_.content_path(path);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  auto staged = fs_util::stage_copy(source, target);  // the slow part, outside any lock
  if (!staged) return std::unexpected(std::move(staged.error()));
  const std::uint64_t added = size_of(staged->fd());

  // The content file and its etag row go in as one step: two recordings of
  // one path must never leave one's file with the other's etag.
  std::lock_guard recording(folder_.record_mutex());
  const ScopeExit counted{[this] { count_content_write(); }};
  const std::uint64_t replaced = size_at(target);
  DRIVE_TRY(staged->commit(target));
  folder_.adjust_usage(added, replaced);
  const auto lock = connection_.lock();
  auto recorded = [&]() -> Result<void> {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kRecordContent));
    DRIVE_TRY(stmt.bind_text(1, path));
    DRIVE_TRY(stmt.bind_optional_text(2, etag));
    return stmt.run();
  }();
  if (!recorded) {
    folder_.note_unrecorded_left();  // the file is in place without its row
    return std::unexpected(std::move(recorded.error()));
  }
  return target;
}

Result<StagedContent> ContentRecords::stage_content(std::string_view path, const fs::path& source,
                                                    const std::optional<std::string>& etag) {
  DRIVE_TRY_DECLARE(const ContentFolder::InUse in_use, folder_.use_for_change());
  fs::path target = folder_.content_path(path);
  DRIVE_TRY(fs_util::create_private_dirs(target.parent_path()));
  DRIVE_TRY_DECLARE(auto staged, fs_util::stage_copy_unflushed(source, target));
  return StagedContent{std::string(path), etag, std::move(target), std::move(staged)};
}

Result<StagedContent> ContentRecords::stage_empty(std::string_view path, const std::optional<std::string>& etag) {
  fs::path target = folder_.content_path(path);
  DRIVE_TRY_DECLARE(auto staged, folder_.create_staged(target));
  return StagedContent{std::string(path), etag, std::move(target), std::move(staged)};
}

std::vector<Result<fs::path>> ContentRecords::record_staged(std::vector<StagedContent> group) {
  std::vector<Result<fs::path>> outcome(group.size());
  if (group.empty()) return outcome;
  // Staged by a folder since set aside, or to be renamed into one: none
  // lands in the folder that took its name.
  Result<ContentFolder::InUse> in_use = folder_.use_for_change();
  if (!in_use) {
    for (auto& result : outcome) result = std::unexpected(in_use.error());
    return outcome;
  }
  std::vector<std::uint64_t> sizes(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) sizes[i] = size_of(group[i].file.fd());
  const auto fail_all = [&](const Error& error) {
    for (auto& result : outcome) {
      if (result) result = std::unexpected(error);
    }
    return std::move(outcome);
  };
  const fs_util::GroupDurability way = group_durability_.load();
  if (auto settled = settle_staged(group, outcome, folder_.content_dir(), way); !settled) {
    return fail_all(settled.error());
  }

  std::lock_guard recording(folder_.record_mutex());
  const ScopeExit counted{[this] { count_content_write(); }};
  std::set<fs::path> folders;
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!outcome[i]) continue;
    const std::uint64_t replaced = size_at(group[i].target);
    auto moved = group[i].file.rename_into(group[i].target);
    if (!moved) {
      outcome[i] = std::unexpected(std::move(moved.error()));
      continue;
    }
    folder_.adjust_usage(sizes[i], replaced);
    outcome[i] = group[i].target;
    folders.insert(group[i].target.parent_path());
  }
  if (folders.empty()) return outcome;
  // The names on disk before any row names them. When that fails no row is
  // written: the files stay in place without their rows (as a failed
  // transaction leaves them), and the next pass fetches them again.
  if (auto named = settle_names(folders, folder_.content_dir(), way); !named) {
    folder_.note_unrecorded_left();
    return fail_all(named.error());
  }

  const auto lock = connection_.lock();
  auto written = connection_.all_or_nothing([&]() -> Result<void> {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kRecordContent));
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (!outcome[i]) continue;
      DRIVE_TRY(stmt.bind_text(1, group[i].path));
      DRIVE_TRY(stmt.bind_optional_text(2, group[i].etag));
      DRIVE_TRY(stmt.run());
      stmt.reset();
    }
    return {};
  });
  if (!written) {
    folder_.note_unrecorded_left();
    return fail_all(written.error());
  }
  return outcome;
}

bool ContentRecords::is_under(std::string_view folder_path, std::string_view path) {
  if (folder_path.empty()) return true;
  return path == folder_path ||
         (path.size() > folder_path.size() && path.starts_with(folder_path) && path[folder_path.size()] == '/');
}

const StoredEtags::Row* StoredEtags::find(std::string_view path) const {
  const std::optional<std::uint32_t> at = index_.find(path, [this](std::uint32_t n) { return rows_[n].path; });
  return at ? &rows_[*at] : nullptr;
}

ChildEtags::Row ChildEtags::operator[](std::size_t i) const {
  const Place& place = rows_[i];
  Row row{std::string_view(texts_).substr(place.path_at, place.path_size), std::nullopt};
  if (place.has_etag) row.etag = std::string_view(texts_).substr(place.etag_at, place.etag_size);
  return row;
}

Result<ChildEtags> ContentRecords::cached_etags_of_children(std::string_view folder_path) {
  // The range of the path index that starts with "{folder}/" (up to the same
  // text with its "/" raised to "0"), less the paths with a "/" after it;
  // for the root, every path without one.
  const std::string prefix = folder_path.empty() ? std::string() : std::string(folder_path) + "/";
  ChildEtags out;
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(
      auto stmt,
      connection_.prepare(folder_path.empty()
                              ? "SELECT path, etag FROM cached_files WHERE instr(CAST(path AS BLOB), x'2F') = 0"
                              : "SELECT path, etag FROM cached_files WHERE path > ?1 AND path < ?2 "
                                "AND instr(substr(CAST(path AS BLOB), ?3), x'2F') = 0"));
  if (!folder_path.empty()) {
    std::string upper = prefix;
    upper.back() = '/' + 1;
    DRIVE_TRY(stmt.bind_text(1, prefix));
    DRIVE_TRY(stmt.bind_text(2, upper));
    DRIVE_TRY(stmt.bind_int64(3, static_cast<std::int64_t>(prefix.size()) + 1));
  }
  const auto keep = [&out](std::string_view text) {
    const std::size_t at = out.texts_.size();
    out.texts_ += text;
    return at;
  };
  for (;;) {
    DRIVE_TRY_DECLARE(auto row, stmt.step());
    if (!row) break;
    DRIVE_TRY_DECLARE(std::string_view path, stmt.column_text_view(0));
    ChildEtags::Place place{keep(path), path.size(), 0, 0, !stmt.column_is_null(1)};
    if (place.has_etag) {
      DRIVE_TRY_DECLARE(std::string_view etag, stmt.column_text_view(1));
      place.etag_at = keep(etag);
      place.etag_size = etag.size();
    }
    out.rows_.push_back(place);
  }
  return out;
}

Result<std::unordered_set<std::string>> ContentRecords::recorded_names() {
  std::unordered_set<std::string> recorded;
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(auto count, connection_.prepare("SELECT COUNT(*) FROM cached_files"));
  DRIVE_TRY_DECLARE(auto counted, count.step());
  if (counted) {
    DRIVE_TRY_DECLARE(std::int64_t rows, count.column_int64(0));
    recorded.reserve(static_cast<std::size_t>(rows));
  }
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("SELECT path FROM cached_files"));
  for (;;) {
    DRIVE_TRY_DECLARE(auto row, stmt.step());
    if (!row) break;
    DRIVE_TRY_DECLARE(std::string_view path, stmt.column_text_view(0));
    recorded.insert(sha256_hex(path));
  }
  return recorded;
}

Result<StoredEtags> ContentRecords::cached_etags_under(std::string_view folder_path) {
  // Each row's path and etag are kept as they are read, in blocks that
  // never move: nothing is copied again as the rows grow.
  StoredEtags etags;
  {
    // A range of the primary key instead of a LIKE, which could not use it:
    // in byte order the paths beginning with "F/" are those from "F/" up
    // to, not including, "F0" ("0" follows "/").
    const auto lock = connection_.lock();
    auto stmt = connection_.prepare(
        folder_path.empty() ? "SELECT path, etag FROM cached_files"
                            : "SELECT path, etag FROM cached_files WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (!folder_path.empty()) {
      const std::string from = std::string(folder_path) + "/";
      const std::string until = std::string(folder_path) + "0";
      DRIVE_TRY(stmt->bind_text(1, folder_path));
      DRIVE_TRY(stmt->bind_text(2, from));
      DRIVE_TRY(stmt->bind_text(3, until));
    }
    for (;;) {
      DRIVE_TRY_DECLARE(auto row, stmt->step());
      if (!row) break;
      DRIVE_TRY_DECLARE(std::string_view path, stmt->column_text_view(0));
      StoredEtags::Row read{etags.texts_.keep(path), std::nullopt};
      if (!stmt->column_is_null(1)) {
        DRIVE_TRY_DECLARE(std::string_view etag, stmt->column_text_view(1));
        read.etag = etags.texts_.keep(etag);
      }
      etags.rows_.push_back(read);
    }
  }
  // A path read twice keeps its last row, in the place of its first.
  std::vector<StoredEtags::Row>& rows = etags.rows_;
  const auto path_of = [&rows](std::uint32_t n) { return rows[n].path; };
  etags.index_.reserve(rows.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[kept] = rows[i];  // counted once the index takes it
    if (std::optional<std::uint32_t> at =
            etags.index_.insert(rows[kept].path, static_cast<std::uint32_t>(kept), path_of)) {
      rows[*at].etag = rows[kept].etag;
    } else {
      ++kept;
    }
  }
  rows.resize(kept);
  return etags;
}

}  // namespace drive_core::cache
