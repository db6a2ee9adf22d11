/*
 * Puts the header's plan into effect: it lists the cache folder, counts the damaged databases
 * already kept there, and from that decides whether a damaged cache is set aside or kept in use.
 * open_cache_database() is the path at open: it opens the database unless the folder holds the
 * mark, and on damage writes the mark before anything moves. It then either opens the damaged
 * database as it is, or turns the folder's names into rename, sync and remove steps, carries them
 * out and opens a fresh database under the old name. set_aside_damaged_cache() runs only the
 * setting aside, for a connection already closed.
 */
#include "cache/damaged_cache.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "cache/database.hpp"
#include "fs_util.hpp"
#include "log.hpp"
#include "text.hpp"
#include "unreadable_files.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalSuffix = "-journal";
// Only its length and the places of "T" and "Z" matter: is_stamp() checks text against this shape,
// and count_kept_aside() cuts the stamp off a name by this length.
constexpr std::string_view kStampShape = "20260131T235959Z";

bool has(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stamp as unreadable_stamp() writes it: 8 digits, "T", 6 digits, "Z".
bool is_stamp(std::string_view text) {
  return text.size() == kStampShape.size() && all_digits(text.substr(0, 8)) && text[8] == 'T' &&
         all_digits(text.substr(9, 6)) && text[15] == 'Z';
}

// Every entry's name in the folder, in the order the iterator gives; an error at any entry fails
// the whole listing with kind Io, naming the folder.
Result<std::vector<std::string>> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(Error(ErrorKind::Io, fmt::format("{}: {}", folder.string(), ec.message())));
  return names;
}

Error errno_error(std::string_view what, const std::string& name) {
  return Error::from_errno(errno).context(fmt::format("{} {}", what, name));
}

}  // namespace

DamagePlan plan_for_damage(std::size_t kept_aside, bool database_present) {
  // Example: one kept with the database present gives SetAside; two kept (kMostKeptAside) with it
  // present gives KeepInUse; two kept with the database gone gives SetAside, so a cut-short
  // setting aside still finishes.
  return kept_aside < kMostKeptAside || !database_present ? DamagePlan::SetAside : DamagePlan::KeepInUse;
}

std::size_t count_kept_aside(std::span<const std::string> names) {
  const std::string prefix = fmt::format("{}.unreadable-", kDatabaseName);
  // Counts only databases: "drive.db.unreadable-{stamp}" and "drive.db.unreadable-{stamp}-3"
  // count, while "-journal", "-3-journal" or a bare trailing "-" do not, since the suffix must be
  // empty or "-" followed by digits. A rest shorter than the stamp fails is_stamp() on its size
  // before the second substr is reached.
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
    if (!name.starts_with(prefix)) return false;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    if (!is_stamp(rest.substr(0, kStampShape.size()))) return false;
    const std::string_view suffix = rest.substr(kStampShape.size());
    return suffix.empty() || (suffix.front() == '-' && all_digits(suffix.substr(1)));
  }));
}

std::vector<AsideStep> set_aside_steps(std::span<const std::string> present, std::string_view stamp) {
  const std::string journal = fmt::format("{}{}", kDatabaseName, kJournalSuffix);
  int attempt = 1;
  // Tries attempts 1, 2 and on until none of the three new names is taken, so every rename below
  // can use RENAME_NOREPLACE; all three share one attempt, so the kept database and its content
  // folder carry the same suffix.
  for (;; ++attempt) {
    const std::string database = unreadable_name(kDatabaseName, stamp, attempt);
    if (!has(present, database) && !has(present, database + std::string(kJournalSuffix)) &&
        !has(present, unreadable_name(kContentFolderName, stamp, attempt))) {
      break;
    }
  }
  using K = AsideStep::Kind;
  std::vector<AsideStep> steps;
  // Entries missing from `present` get no step, but both SyncFolder steps are always added.
  // Example: a folder holding only the database and the mark gives sync, rename of the database,
  // sync, removal of the mark, sync.
  const auto rename = [&](std::string name, std::string to) {
    if (has(present, name)) steps.push_back({K::Rename, std::move(name), std::move(to)});
  };
  rename(std::string(kContentFolderName), unreadable_name(kContentFolderName, stamp, attempt));
  steps.push_back({K::SyncFolder, {}, {}});
  const std::string database = unreadable_name(kDatabaseName, stamp, attempt);
  rename(journal, database + std::string(kJournalSuffix));
  rename(std::string(kDatabaseName), database);
  steps.push_back({K::SyncFolder, {}, {}});
  if (has(present, kDamageMarkName)) {
    steps.push_back({K::Remove, std::string(kDamageMarkName), {}});
    steps.push_back({K::SyncFolder, {}, {}});
  }
  return steps;
}

Result<void> mark_damaged(const fs::path& cache_dir, std::string_view reason) {
  const fs::path mark = cache_dir / kDamageMarkName;
  {
    DRIVE_TRY_DECLARE(int created, fs_util::create_file(mark));
    fs_util::Fd file(created);
    DRIVE_TRY(fs_util::write_all(file.get(), fmt::format("{}\n", reason)));
    if (::fsync(file.get()) != 0) return std::unexpected(errno_error("sync", mark.string()));
    DRIVE_TRY(file.close());
  }
  return fs_util::sync_folder(cache_dir);
}

Result<void> carry_out(const fs::path& cache_dir, std::span<const AsideStep> steps) {
  for (const AsideStep& step : steps) {
    const fs::path from = cache_dir / step.name;
    switch (step.kind) {
      case AsideStep::Kind::Rename: {
        const fs::path to = cache_dir / step.to;
        // RENAME_NOREPLACE makes a taken target fail instead of being overwritten, so a kept
        // database is never replaced; the error stops the remaining steps, and the next open plans
        // again from what the folder then holds.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
          return std::unexpected(errno_error("rename", from.string()));
        }
        break;
      }
      case AsideStep::Kind::SyncFolder: DRIVE_TRY(fs_util::sync_folder(cache_dir)); break;
      case AsideStep::Kind::Remove:
        // A mark already gone counts as removed, so running the steps again after a cut-short run
        // does not fail here.
        if (::unlink(from.c_str()) != 0 && errno != ENOENT) {
          return std::unexpected(errno_error("remove", from.string()));
        }
        break;
    }
  }
  return {};
}

namespace {

auto cache_log() { return logger(log_target::kSync); }

// What the mark says (the damage an earlier store met), for the log line.
std::string marked_reason(const fs::path& cache_dir) {
  Result<std::string> text = fs_util::read_file(cache_dir / kDamageMarkName);
  // An unreadable mark, or one holding only spaces, gives the stock reason.
  const std::string_view reason = text ? trim_ascii_space(*text) : std::string_view();
  return reason.empty() ? std::string("marked damaged by an earlier session") : std::string(reason);
}

// The damaged cache stays in use: the folder keeps enough damaged ones.
Result<OpenedDatabase> keep_in_use(const fs::path& cache_dir, std::string_view reason, std::size_t kept) {
  const fs::path db_path = cache_dir / kDatabaseName;
  cache_log()->warn(
      "offline cache database {} is damaged ({}); {} damaged caches are already kept beside it, so it "
      "stays in use",
      db_path.string(), reason, kept);
  Result<sqlite3*> db = open_database(db_path);
  // Opening the damaged file as it is can fail too; the error then tells the user to remove the
  // kept caches.
  if (!db) {
    return std::unexpected(
        std::move(db.error())
            .context(fmt::format(
                "the offline cache in {} is damaged and {} damaged caches are already kept there: remove them "
                "to start afresh",
                cache_dir.string(), kept)));
  }
  return OpenedDatabase{*db, OpenedDamage{.set_aside_as = std::nullopt, .kept_in_use = true, .kept_aside = kept}};
}

// Sets aside what `names` (the folder's) hold of the damaged cache.
Result<std::optional<fs::path>> set_aside_in(const fs::path& cache_dir, std::span<const std::string> names) {
  // The stamp comes from std::time() when the steps are planned; names already taken under it are
  // avoided by set_aside_steps().
  const std::vector<AsideStep> steps = set_aside_steps(names, unreadable_stamp(std::time(nullptr)));
  DRIVE_TRY(with_context(carry_out(cache_dir, steps), fmt::format("keep damaged cache {} aside", cache_dir.string())));
  std::optional<fs::path> kept;
  // The result is the database's new name, found among the steps; with no database in `names`
  // there is no such rename and the result is empty, though the content folder and the mark may
  // still have been dealt with.
  for (const AsideStep& step : steps) {
    if (step.kind == AsideStep::Kind::Rename && step.name == kDatabaseName) kept = cache_dir / step.to;
  }
  return kept;
}

}  // namespace

Result<std::optional<fs::path>> set_aside_damaged_cache(const fs::path& cache_dir) {
  DRIVE_TRY_DECLARE(std::vector<std::string> names, folder_names(cache_dir));
  return set_aside_in(cache_dir, names);
}

Result<OpenedDatabase> open_cache_database(const fs::path& cache_dir) {
  const fs::path db_path = cache_dir / kDatabaseName;
  DRIVE_TRY_DECLARE(std::vector<std::string> names, folder_names(cache_dir));
  // Counted before any setting aside; the count the caller gets goes up by one only when a
  // database is actually moved, below.
  const std::size_t kept = count_kept_aside(names);
  std::string reason;
  // With the mark present the database is not opened at all: the mark alone decides, and its text
  // is the reason logged.
  if (has(names, kDamageMarkName)) {
    reason = marked_reason(cache_dir);
  } else {
    Result<sqlite3*> db = open_database(db_path);
    if (db) {
      return OpenedDatabase{*db, OpenedDamage{.set_aside_as = std::nullopt, .kept_in_use = false, .kept_aside = kept}};
    }
    // Only damage leads on to marking and setting aside; any other failure to open is returned
    // unchanged and no mark is written.
    if (!db.error().has(ErrorKind::DamagedDatabase)) return std::unexpected(std::move(db.error()));
    reason = db.error().message();
    // Marked first: a crash from here on leaves the work to the next open.
    DRIVE_TRY(mark_damaged(cache_dir, reason));
    // Looked at again: opening may have removed a journal that held nothing.
    DRIVE_TRY_ASSIGN(names, folder_names(cache_dir));
  }
  // With the mark found, `names` is the first listing; after fresh damage it is the second. A
  // folder keeping kMostKeptAside databases but no database file still goes through setting aside.
  if (plan_for_damage(kept, has(names, kDatabaseName)) == DamagePlan::KeepInUse) {
    return keep_in_use(cache_dir, reason, kept);
  }

  OpenedDamage damage{.set_aside_as = std::nullopt, .kept_in_use = false, .kept_aside = kept};
  DRIVE_TRY_ASSIGN(damage.set_aside_as, set_aside_in(cache_dir, names));
  if (damage.set_aside_as) {
    ++damage.kept_aside;
    cache_log()->warn(
        "offline cache database {} is damaged ({}); kept it as {} with its content folder and started "
        "an empty cache",
        db_path.string(), reason, damage.set_aside_as->string());
  } else {
    // An earlier open was cut short after the database had gone aside.
    cache_log()->warn("offline cache in {} was being set aside; started an empty cache", cache_dir.string());
  }
  // open_database() creates the file, so the fresh cache takes the old database's name; the damage
  // report goes back with it for the caller to show.
  DRIVE_TRY_DECLARE(sqlite3 * db, open_database(db_path));
  return OpenedDatabase{db, std::move(damage)};
}

}  // namespace drive_core::cache
