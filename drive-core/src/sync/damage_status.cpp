/*
 * Turns a cache damage report into what the user is told, checking three cases in a fixed order
 * and stopping at the first that holds. with_cache_damage() builds on cache_notice() and keeps
 * only its short status line, laid over the sync status, so the status card and the one-time
 * notification always agree.
 */
#include "sync/damage_status.hpp"

#include <fmt/format.h>

namespace drive_core::sync {

std::optional<CacheNotice> cache_notice(const cache::DamageReport& report, const std::filesystem::path& cache_dir) {
  // Checked first: this damaged cache is still the one in use. The report's reason is dereferenced
  // into the body, so the status and body reflect the failure text.
  if (report.not_set_aside) {
    return CacheNotice{
        .status = "Offline cache damaged; its folder cannot be written",
        .title = "Offline cache damaged",
        .body =
            fmt::format("The offline cache in {} is damaged and could not be set aside ({}); it stays in use as it is",
                        cache_dir.string(), *report.not_set_aside)};
  }
  // Damage found while running, or a damaged cache kept in use at opening. The body gives the
  // count of caches already kept aside, which the user must remove.
  if (report.met_while_running || report.opened.kept_in_use) {
    return CacheNotice{.status = "Offline cache damaged; remove its old copies",
                       .title = "Offline cache damaged",
                       .body = fmt::format("The offline cache is damaged; {} damaged caches are already kept in {}: "
                                           "remove them to have it started afresh at the next start",
                                           report.kept_aside, cache_dir.string())};
  }
  if (report.pins_lost) {
    // Prefers the copy set aside while running over the one set aside at opening. With neither,
    // the parenthesis is left out; otherwise only the file name is shown, not its folder.
    const std::optional<std::filesystem::path>& kept =
        report.set_aside_while_running ? report.set_aside_while_running : report.opened.set_aside_as;
    return CacheNotice{
        .status = "Offline cache was damaged; pin your folders again",
        .title = "Offline cache started afresh",
        .body = fmt::format("The offline cache was damaged and has been started afresh, without its pinned folders{}. "
                            "Pin the folders you need offline again.",
                            kept ? fmt::format(" (the old one is kept as {})", kept->filename().string()) : "")};
  }
  // No case holds: the cache is whole and no pin was lost.
  return std::nullopt;
}

SyncStatusSnapshot with_cache_damage(SyncStatusSnapshot status, const cache::DamageReport& report,
                                     const std::filesystem::path& cache_dir) {
  if (std::optional<CacheNotice> notice = cache_notice(report, cache_dir)) {
    // Overrides whatever phase and detail the sync set; the notice's title and body are not used
    // here.
    status.phase = "error";
    status.detail = std::move(notice->status);
  }
  return status;
}

}  // namespace drive_core::sync
