#pragma once
// A damaged offline cache, and what becomes of it.
//
// A database that SQLite finds damaged when it opens, and one that any
// statement later finds damaged (a page past the first, which opening does
// not read), would fail every session that uses it. Such a cache is marked in its folder (the file
// "drive.db.damaged", durable, holding the reason), and an open that finds
// the mark, or finds damage itself, sets the database aside together with
// its content folder and starts an empty cache. The content folder has to go
// too: content is found by its file's name alone, so a new database beside
// the old files would serve their bytes as current for good.
//
// Damage met while running is set aside by the store in the same run
// (cache/store.hpp), by the same steps, once its connection is closed.
//
// Setting aside runs these steps in this order (set_aside_steps()):
//   1. "files" -> "files.unreadable-{stamp}"; sync the cache folder;
//   2. "drive.db-journal" -> "drive.db.unreadable-{stamp}-journal" (so that
//      the kept database keeps its journal and no stale journal is left for
//      the new one), "drive.db" -> "drive.db.unreadable-{stamp}"; sync;
//   3. remove the mark; sync.
// The content is away on the disk before the database moves, and the mark
// goes only when both have. A crash or a power cut anywhere in between
// leaves the mark, with the old database or none beside no content folder
// or an empty one, never a new database beside old content; the next open
// finishes the work.
//
// Never a loop: while the folder already keeps kMostKeptAside damaged
// databases, a damaged cache is not set aside again but stays in use as it
// is (marked), and its status says that the user has to remove them.
//
// Blocking, file-system work; call with the cache folder not in use by
// another open. Errors: kind Io, DamagedDatabase, Sqlite.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

struct sqlite3;

namespace drive_core::cache {

inline constexpr std::string_view kDatabaseName = "drive.db";
inline constexpr std::string_view kContentFolderName = "files";
inline constexpr std::string_view kDamageMarkName = "drive.db.damaged";
// Damaged databases a cache folder keeps before it stops setting more aside.
inline constexpr std::size_t kMostKeptAside = 2;

// What opening found of damage, and did about it.
struct OpenedDamage {
  // The damaged database, now kept under this name (its content folder beside
  // it, "files.unreadable-" with the same time).
  std::optional<std::filesystem::path> set_aside_as{};
  // Damaged, but in use as it is: the folder keeps kMostKeptAside already.
  bool kept_in_use = false;
  // Damaged databases the folder keeps now.
  std::size_t kept_aside = 0;
};

// What a store knows of damage to its cache: what its open found and did,
// and what became of damage a statement met since.
struct DamageReport {
  OpenedDamage opened{};
  // The cache in use is damaged and stays in use: kMostKeptAside are kept,
  // or it could not be set aside (`not_set_aside`). Its mark is written
  // when the folder allows it.
  bool met_while_running = false;
  // The last damaged cache set aside while running, now kept under this
  // name with its content folder; an empty cache took its place.
  std::optional<std::filesystem::path> set_aside_while_running{};
  // Damaged databases the folder keeps now.
  std::size_t kept_aside = 0;
  // Damage met while running that could not be set aside: why (the cache
  // folder cannot be written).
  std::optional<std::string> not_set_aside{};
  // A cache set aside (at open or while running) took its pins with it,
  // and no folder has been pinned since.
  bool pins_lost = false;
};

// --- Decisions (pure) ---------------------------------------------------------

// SetAside while fewer than kMostKeptAside are kept; also with more when
// the database is gone already (an earlier setting aside was cut short:
// only its content folder and the mark are left to go).
enum class DamagePlan { SetAside, KeepInUse };
DamagePlan plan_for_damage(std::size_t kept_aside, bool database_present = true);

// How many damaged databases the folder names show kept aside:
// "drive.db.unreadable-{stamp}", with or without "-{n}" after it.
std::size_t count_kept_aside(std::span<const std::string> names);

struct AsideStep {
  enum class Kind { Rename, SyncFolder, Remove };
  Kind kind = Kind::SyncFolder;
  std::string name;  // in the cache folder: what is renamed or removed
  std::string to;    // Rename's new name
  bool operator==(const AsideStep&) const = default;
};

// The steps, in order, that set aside the entries among `present` (the
// cache folder's names) under `stamp`, with the first "-{n}" that none of
// the new names is taken with.
std::vector<AsideStep> set_aside_steps(std::span<const std::string> present, std::string_view stamp);

// --- The file-system work -------------------------------------------------------

// Writes the mark with `reason` and makes it durable (file and folder).
Result<void> mark_damaged(const std::filesystem::path& cache_dir, std::string_view reason);

// Carries out the steps in the cache folder; the first failure ends it.
Result<void> carry_out(const std::filesystem::path& cache_dir, std::span<const AsideStep> steps);

// Sets the damaged cache in the folder aside now (its connection closed):
// the steps for the names the folder holds, carried out. The name its
// database is kept under; none when it was gone already.
Result<std::optional<std::filesystem::path>> set_aside_damaged_cache(const std::filesystem::path& cache_dir);

// Opens the cache's database (cache/database.hpp) after the work above: as
// it is when there is no mark and SQLite opens it; else set aside
// and a new one opened; or, damaged with kMostKeptAside kept, as it is.
struct OpenedDatabase {
  sqlite3* db = nullptr;  // the caller owns it
  OpenedDamage damage;
};
Result<OpenedDatabase> open_cache_database(const std::filesystem::path& cache_dir);

}  // namespace drive_core::cache
