/*
 * Runs one connector in rounds. Each round waits, reads the login state and the connector's
 * settings, and lets decide_round use the ScheduleMemory kept by run_connector_loop to choose
 * whether to run. A run's result text, or its error turned into a status text, is then set and
 * published.
 */
#include "connectors/schedule.hpp"

#include <time.h>

#include <array>
#include <utility>

#include "connectors/status_texts.hpp"
#include "log.hpp"

namespace drive_core::connectors {

RoundStep decide_round(ScheduleMemory& memory, bool logged_in, const RoundSettings& settings, MonotonicTime now) {
  if (!logged_in) return RoundStep::SignedOut;
  if (!settings.enabled) {
    memory.last_run.reset();
    return RoundStep::SwitchedOff;
  }
  // A new key starts a run at once, even inside the interval; with no key set, only the interval
  // decides.
  const bool key_changed = settings.key && *settings.key != memory.last_key;
  const bool interval_passed =
      !memory.last_run || std::chrono::duration_cast<std::chrono::seconds>(now - *memory.last_run) >= kRunInterval;
  if (!key_changed && !interval_passed) return RoundStep::NotDue;
  if (settings.key) memory.last_key = *settings.key;
  memory.last_run = now;
  return RoundStep::Run;
}

std::string LoopWorld::local_time_hhmm() {
  const time_t now = time(nullptr);
  struct tm local {};
  std::array<char, 16> text{};
  if (localtime_r(&now, &local) == nullptr) return "--:--";
  const size_t length = strftime(text.data(), text.size(), "%H:%M", &local);
  return std::string(text.data(), length);
}

void run_round(const ConnectorLoop& loop, const LoopWorld& world, ScheduleMemory& memory) {
  const bool logged_in = world.logged_in();
  std::optional<AppConfig> settings;
  RoundSettings round;
  if (logged_in) {
    settings = world.settings();
    round = loop.settings(*settings);
  }
  // When logged out the settings are never read; decide_round returns SignedOut before it looks at
  // them.
  if (decide_round(memory, logged_in, round, world.now()) != RoundStep::Run) return;

  const std::optional<LineCredentials> credentials = world.credentials();
  // Missing credentials end the round without a status. last_run is already set by then, so the
  // next try waits a full interval.
  if (!credentials) return;

  const std::string start_time = world.local_time();
  Result<std::string> outcome = loop.run(*settings, *credentials, start_time);
  std::string status;
  if (outcome) {
    status = std::move(*outcome);
  } else {
    const std::string chain = outcome.error().chain();
    logger(log_target::kShell)->warn("{} sync: {}", loop.name, chain);
    status = failed_run_text(start_time, outcome.error());
  }
  world.set_status(std::move(status));
  world.publish();
}

void run_connector_loop(const ConnectorLoop& loop, const LoopWorld& world, std::stop_token stop) {
  ScheduleMemory memory;
  while (!stop.stop_requested()) {
    world.sleep(kRoundPause);
    if (stop.stop_requested()) return;
    run_round(loop, world, memory);
  }
}

}  // namespace drive_core::connectors
