#include "sync/damage_status.hpp"

#include <fmt/format.h>

namespace drive_core::sync {

std::optional<std::string> started_afresh_text(const cache::OpenedDamage& opened) {
  if (!opened.set_aside_as) return std::nullopt;
  return fmt::format(
      "The offline cache was damaged and has been started afresh, without its pinned folders (the "
      "old one is kept as {})",
      opened.set_aside_as->filename().string());
}

std::optional<std::string> damaged_cache_text(const cache::DamageReport& report,
                                              const std::filesystem::path& cache_dir) {
  if (!report.opened.kept_in_use && !report.met_while_running) return std::nullopt;
  const std::size_t kept = report.opened.kept_aside;
  if (cache::plan_for_damage(kept) == cache::DamagePlan::SetAside) {
    return std::string(
        "The offline cache is damaged; it will be started afresh, without its pinned folders, at the "
        "next start");
  }
  return fmt::format(
      "The offline cache is damaged; {} damaged caches are already kept in {}: remove them to have it "
      "started afresh at the next start",
      kept, cache_dir.string());
}

SyncStatusSnapshot with_cache_damage(SyncStatusSnapshot status, const cache::DamageReport& report,
                                     const std::filesystem::path& cache_dir) {
  if (std::optional<std::string> text = damaged_cache_text(report, cache_dir)) {
    status.phase = "error";
    status.detail = std::move(*text);
  }
  return status;
}

}  // namespace drive_core::sync
