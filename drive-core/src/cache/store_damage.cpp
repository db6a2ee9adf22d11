// Damage met while the store runs: the cache is marked at once, set aside at
// the next use of the store's parts, and the store goes on with a new, empty
// cache; and what the store knows of damage, for the status and its telling.
#include <fmt/format.h>

#include "cache/database.hpp"
#include "cache/store.hpp"
#include "cache/store_parts.hpp"
#include "log.hpp"

namespace drive_core::cache {
namespace fs = std::filesystem;

namespace {}  // namespace

void CacheStore::report_damage(std::uint64_t generation, const Error& damage) {
  const Parts* live = live_.load(std::memory_order_acquire);
  DamageState& state = *damage_;
  const std::lock_guard lock(state.mutex);
  // A cache set aside already (its parts still run for a caller), or one
  // whose set-aside is due: nothing of it reaches the cache in use.
  if (live == nullptr || live->generation != generation || set_aside_due_.load()) return;
  DamageReport& report = state.report;
  const fs::path db_path = cache_dir_ / kDatabaseName;
  const std::size_t kept = report.kept_aside;
  const bool set_aside = plan_for_damage(kept) == DamagePlan::SetAside && !report.not_set_aside;
  // The mark first: a crash from here on leaves the set-aside to the next
  // open. A folder where it cannot be written cannot have the cache set
  // aside either, and the status says so instead of promising it.
  Result<void> marked = mark_damaged(cache_dir_, damage.message());
  state.reason = damage.message();
  std::string outcome;
  if (set_aside && marked) {
    outcome = "setting it aside";
  } else if (set_aside) {
    outcome = fmt::format("it stays in use: the folder cannot be written ({})", marked.error().chain());
    report.not_set_aside = marked.error().message();
  } else if (report.not_set_aside) {
    outcome = "it stays in use: it could not be set aside";
  } else {
    outcome = fmt::format("it stays in use: {} damaged caches are already kept beside it", kept);
  }
  logger(log_target::kSync)
      ->warn("offline cache database {} is damaged ({}); {}", db_path.string(), damage.message(), outcome);
  if (!marked && !set_aside) {
    logger(log_target::kSync)->warn("could not mark the offline cache damaged: {}", marked.error().chain());
  }
  if (set_aside && marked) {
    set_aside_due_.store(true, std::memory_order_release);
    return;
  }
  report.met_while_running = true;
  ++state.news;
}

void CacheStore::set_aside_damaged() {
  const std::lock_guard one_at_a_time(set_aside_mutex_);
  if (!set_aside_due_.load(std::memory_order_acquire)) return;  // done meanwhile
  Parts& damaged = *live_.load(std::memory_order_acquire);
  // No change by a path under its content folder is under way from here on,
  // and its database is closed before any of its files moves: nothing meant
  // for the damaged cache can land in the new one.
  damaged.folder.retire();
  {
    const auto lock = damaged.connection.lock();
    damaged.connection.retire();
  }
  const Result<std::optional<fs::path>> kept = set_aside_damaged_cache(cache_dir_);
  // The new, empty cache; or, when not everything moved, what is there now.
  Result<std::unique_ptr<Parts>> next = [&]() -> Result<std::unique_ptr<Parts>> {
    DRIVE_TRY_DECLARE(sqlite3 * db, open_database(cache_dir_ / kDatabaseName));
    return make_parts(damaged.generation + 1, db);
  }();
  const fs::path db_path = cache_dir_ / kDatabaseName;
  {
    const std::lock_guard lock(damage_->mutex);
    DamageReport& report = damage_->report;
    if (kept && next) {
      logger(log_target::kSync)
          ->warn(
              "offline cache database {} is damaged ({}); kept it as {} with its content folder and started an empty "
              "cache",
              db_path.string(), damage_->reason, kept->value_or(db_path).string());
      if (*kept) {
        report.set_aside_while_running = **kept;
        ++report.kept_aside;
      }
      report.pins_lost = true;
      report.met_while_running = false;
    } else {
      const Error& failure = kept ? next.error() : kept.error();
      logger(log_target::kSync)
          ->warn("offline cache database {} is damaged ({}) and could not be set aside: {}", db_path.string(),
                 damage_->reason, failure.chain());
      report.not_set_aside = failure.message();
      report.met_while_running = true;
    }
    ++damage_->news;
  }
  if (next) {
    (*next)->folder.measure_usage();
    live_.store(next->get(), std::memory_order_release);
    held_.push_back(std::move(*next));
  }
  set_aside_due_.store(false, std::memory_order_release);
}

DamageReport CacheStore::damage() {
  (void)live();
  const std::lock_guard lock(damage_->mutex);
  return damage_->report;
}

std::optional<DamageReport> CacheStore::take_unannounced_damage() {
  (void)live();
  const std::lock_guard lock(damage_->mutex);
  if (damage_->told == damage_->news) return std::nullopt;
  damage_->told = damage_->news;
  return damage_->report;
}

void CacheStore::forget_lost_pins() {
  const std::lock_guard lock(damage_->mutex);
  damage_->report.pins_lost = false;
}

}  // namespace drive_core::cache
