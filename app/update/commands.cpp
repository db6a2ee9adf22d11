/*
 * Implements the page's two update commands: both open the updater and check for a release through
 * one helper, then turn the result into a JSON answer or an error whose text carries a prefix the
 * page shows. install_update goes on to download, install and restart, forwarding download
 * progress to the page through an emitter whose failures are swallowed.
 */
#include "update/commands.hpp"

#include <fmt/format.h>

namespace corvane::update {
namespace {

using drive_core::Result;

void emit_quietly(const EmitFn& emit, std::string_view event, const nlohmann::ordered_json& payload) {
  // An empty std::function would throw bad_function_call if called, so a missing emitter is tested
  // first.
  if (!emit) return;
  try {
    emit(event, payload);
  } catch (...) {
    // A failed emission never stops the download.
  }
}

std::unexpected<drive_core::Error> answer_error(std::string_view prefix, const drive_core::Error& error) {
  // Keeps the error's kind and replaces its text with the prefix and the whole chain, e.g.
  // "Updater unavailable: " followed by the updater's chain.
  return drive_core::fail(drive_core::Error(error.kind(), fmt::format("{}: {}", prefix, error.chain())));
}

// Opens the updater and checks, with the two texts both commands share.
Result<std::pair<Updater, std::optional<Release>>> open_and_check(const UpdaterSettings& settings) {
  auto updater = Updater::open(settings);
  if (!updater) return answer_error("Updater unavailable", updater.error());
  auto release = updater->check();
  if (!release) return answer_error("Could not check for updates", release.error());
  return std::pair{std::move(*updater), std::move(*release)};
}

}  // namespace

CommandAnswer check_for_update(const UpdaterSettings& settings) {
  DRIVE_TRY_DECLARE(auto checked, open_and_check(settings));
  const std::optional<Release>& release = checked.second;
  nlohmann::ordered_json info;
  info["current_version"] = settings.running_version;
  // With no newer release the latest version is reported as the running one and release_notes is
  // null.
  info["latest_version"] = release ? release->version_text : settings.running_version;
  info["update_available"] = release.has_value();
  info["release_notes"] = release && release->notes ? nlohmann::ordered_json(*release->notes) : nullptr;
  return info;
}

CommandAnswer install_update(const UpdaterSettings& settings, const EmitFn& emit) {
  DRIVE_TRY_DECLARE(const auto checked, open_and_check(settings));
  const Updater& updater = checked.first;
  // An empty check result answers this error before any download starts.
  if (!checked.second) return drive_core::fail("Corvane Drive is already up to date.");

  DownloadEvents events;
  // The callbacks capture `emit` by reference; `events` is local to this call, so `emit` outlives
  // them.
  events.progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    nlohmann::ordered_json progress;
    progress["downloaded"] = downloaded;
    progress["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
    emit_quietly(emit, kProgressEvent, progress);
  };
  events.downloaded = [&] { emit_quietly(emit, kDownloadedEvent, nullptr); };

  auto installed = updater.download_and_install(*checked.second, events);
  if (!installed) return answer_error("Could not install the update", installed.error());
  auto restarted = updater.restart();
  if (!restarted) return answer_error("Could not install the update", restarted.error());
  return nullptr;
}

}  // namespace corvane::update
