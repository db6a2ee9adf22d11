#pragma once
// The schedule shared by the three connector loops (SlabSmith, Slab
// Inventory, LT3Raptor).
//
// Every round sleeps 20 s, then: signed out -> nothing; switched off ->
// forget the last run; else run when the settings key changed, when there
// was no run yet, or when 300 whole seconds have passed since the last run
// started. The key and the start are noted before the credentials are read,
// so a failed or skipped run is retried only after 300 s or a key change.
// A run whose credentials cannot be read ends silently. Otherwise its
// outcome becomes the connector's status text (a failure as "Last attempt
// at {HH:MM} failed: {chain}" after a WARN line "{name} sync: {chain}" on
// target zellow_drive_lib), then the status is published.
//
// How a connector loop uses it (the shell binds it): fill a ConnectorLoop
// with the connector's name, switch, settings key and run function, and a
// LoopWorld whose callbacks reach AppState (logged_in under its lock, a copy
// of the settings under the settings lock, the status text under its lock),
// the credential store and publish_status; then call run_connector_loop on a
// thread of its own, which it blocks. Each callback takes its lock only for
// its read or write; none is called with another held. Tests inject the
// clocks and the sleeper and stop the loop through the stop token.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "config.hpp"
#include "error.hpp"
#include "sleeper.hpp"

namespace drive_core::connectors {

inline constexpr std::chrono::seconds kRoundPause{20};
inline constexpr std::chrono::seconds kRunInterval{300};

using MonotonicTime = std::chrono::steady_clock::time_point;

// The loop's own memory, private to its thread.
struct ScheduleMemory {
  std::string last_key{};                   // the key of the last run's start
  std::optional<MonotonicTime> last_run{};  // when the last run started
};

// What a round reads of the settings copy.
struct RoundSettings {
  bool enabled = false;
  // The settings key; none for a loop without one (LT3Raptor), which then
  // runs on the first round and every 300 s only.
  std::optional<std::string> key{};
};

enum class RoundStep {
  SignedOut,    // nothing read, nothing changed
  SwitchedOff,  // last run forgotten, last key kept
  NotDue,       // nothing changed
  Run,          // last key and last run set to this round's
};

// Pure: decides a round and updates the memory as the schedule says.
// `settings` is read only when signed in.
RoundStep decide_round(ScheduleMemory& memory, bool logged_in, const RoundSettings& settings, MonotonicTime now);

struct LineCredentials {
  std::string api_token{};
  std::string company_id{};
};

// What differs between the three loops.
struct ConnectorLoop {
  // "SlabSmith", "Slab Inventory" or "LT3Raptor": the WARN line reads
  // "{name} sync: {chain}".
  std::string name{};
  // The switch and the key, from the settings copy.
  std::function<RoundSettings(const AppConfig&)> settings{};
  // One run on the settings copy with the credentials; `start_time` is the
  // run's local start "%H:%M". Returns the success status text (built with
  // status_texts.hpp) or the run's error.
  std::function<Result<std::string>(const AppConfig& settings, const LineCredentials& credentials,
                                    std::string_view start_time)>
      run{};
};

// What a loop touches of the world; every member must be set.
struct LoopWorld {
  std::function<bool()> logged_in{};
  // A complete copy of the settings, taken under the settings lock.
  std::function<AppConfig()> settings{};
  // The API token, then the company id; none when either cannot be read
  // (the company id is not read when the token fails).
  std::function<std::optional<LineCredentials>()> credentials{};
  // Replaces the connector's status text.
  std::function<void(std::string)> set_status{};
  std::function<void()> publish{};
  std::function<MonotonicTime()> now = [] { return std::chrono::steady_clock::now(); };
  // The local wall-clock time as "%H:%M".
  std::function<std::string()> local_time = local_time_hhmm;
  Sleeper sleep = thread_sleeper();

  static std::string local_time_hhmm();
};

// One round after its sleep: decides it and, when due, runs the connector
// and writes and publishes its status text.
void run_round(const ConnectorLoop& loop, const LoopWorld& world, ScheduleMemory& memory);

// Sleeps and runs rounds until `stop` is requested (the program never asks).
// Blocks its thread; the stop is seen before and after every sleep.
void run_connector_loop(const ConnectorLoop& loop, const LoopWorld& world, std::stop_token stop = {});

}  // namespace drive_core::connectors
