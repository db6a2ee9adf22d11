// The connector loops' schedule and status texts, driven by a fake clock and
// a recording runner.

#include "connectors/schedule.hpp"

#include <map>
#include <stop_token>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connectors/status_texts.hpp"
#include "log.hpp"

namespace drive_core::connectors {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;
using Millis = std::chrono::milliseconds;

// The zero of every time in this file: cases and the fake world give times as offsets from this
// default-built point, so a case's `now` and a remembered run compare on one clock.
const MonotonicTime kStart{};

// ---- The decision alone -------------------------------------------------

struct DecideCase {
  std::string name;
  // The memory the decision starts from; `after` is what that memory must hold once `decide_round`
  // has updated it in place.
  ScheduleMemory memory;
  bool logged_in;
  RoundSettings settings;
  Millis now;  // since kStart
  RoundStep step;
  ScheduleMemory after;
};

// Each case runs as its own test, named by the case's `name`.
class DecideRoundTest : public ::testing::TestWithParam<DecideCase> {};

// The case's memory is copied because `decide_round` writes the remembered key and last run into
// the memory it is given; both fields are checked after the returned step.
TEST_P(DecideRoundTest, DecidesAndRemembers) {
  const DecideCase& c = GetParam();
  ScheduleMemory memory = c.memory;
  EXPECT_EQ(decide_round(memory, c.logged_in, c.settings, kStart + c.now), c.step);
  EXPECT_EQ(memory.last_key, c.after.last_key);
  EXPECT_EQ(memory.last_run, c.after.last_run);
}

// Memory of a pass that ran with `key` at `at` after the start.
ScheduleMemory ran(std::string key, Millis at) { return {std::move(key), kStart + at}; }

// Defined before the registration below: a file's statics are built in order.
const DecideCase kDecideCases[] = {
    DecideCase{"first_pass_runs", {}, true, {true, "a|b"}, 20s, RoundStep::Run, ran("a|b", 20s)},
    DecideCase{
        "signed_out_keeps_memory", ran("a|b", 0s), false, {false, "x"}, 900s, RoundStep::SignedOut, ran("a|b", 0s)},
    DecideCase{"switched_off_forgets_the_run_keeps_the_key",
               ran("a|b", 0s),
               true,
               {false, "x"},
               40s,
               RoundStep::SwitchedOff,
               {"a|b", std::nullopt}},
    DecideCase{"same_key_299_s_waits", ran("a|b", 0s), true, {true, "a|b"}, 299s, RoundStep::NotDue, ran("a|b", 0s)},
    DecideCase{"whole_seconds_only", ran("a|b", 0s), true, {true, "a|b"}, 299'999ms, RoundStep::NotDue, ran("a|b", 0s)},
    DecideCase{"same_key_300_s_runs", ran("a|b", 0s), true, {true, "a|b"}, 300s, RoundStep::Run, ran("a|b", 300s)},
    DecideCase{"changed_key_runs_at_once", ran("a|b", 0s), true, {true, "a|b "}, 20s, RoundStep::Run, ran("a|b ", 20s)},
    DecideCase{
        "no_key_ignores_the_comparison", ran("", 0s), true, {true, std::nullopt}, 299s, RoundStep::NotDue, ran("", 0s)},
    DecideCase{"no_key_runs_after_300_s", ran("", 0s), true, {true, std::nullopt}, 300s, RoundStep::Run, ran("", 300s)},
    DecideCase{"empty_key_after_start_counts_as_unchanged",
               {"", std::nullopt},
               true,
               {true, ""},
               20s,
               RoundStep::Run,
               ran("", 20s)},
};

// The name generator turns each case's `name` into the test's name, so the names must be unique
// and made only of letters, digits and underscores. Read together, the cases show a 300 s interval
// counted in whole seconds: 299.999 s after a run is still not due. A changed key runs at once.
// Signing out leaves the memory alone. Switching off drops the last run but keeps the key.
INSTANTIATE_TEST_SUITE_P(Cases, DecideRoundTest, ::testing::ValuesIn(kDecideCases),
                         [](const auto& info) { return info.param.name; });

// ---- The loop with a fake world -----------------------------------------

// A scripted world: the clock moves only when the loop sleeps; changes are
// applied at their time; the loop is stopped after `until`.
class FakeWorld {
 public:
  // The starting settings give the SlabSmith loop the key "Server=shop;Database=SlabSmith|", with
  // the storage empty after the bar.
  explicit FakeWorld(Seconds until) : until_(until) {
    config.slabsmith_enabled = true;
    config.slabsmith_connection = "Server=shop;Database=SlabSmith";
    config.slabsmith_storage = "";
    config.api_base_url = "https://api.example/api/v1";
  }

  // Runs `change` once the clock reaches `at`, before that round.
  void at(Seconds at, std::function<void(FakeWorld&)> change) { changes_.emplace(at, std::move(change)); }

  // Every callback captures `this`, so this FakeWorld must outlive the loop it drives. Each call
  // reads the fields anew, which lets a change applied during a sleep be seen in the next round.
  LoopWorld world() {
    LoopWorld w;
    w.logged_in = [this] { return logged_in; };
    w.settings = [this] { return config; };
    // Reads are counted so a test can tell when the loop asked for credentials, even on a round
    // that did not run.
    w.credentials = [this] {
      ++credential_reads;
      return credentials;
    };
    w.set_status = [this](std::string text) { statuses.push_back(std::move(text)); };
    w.publish = [this] { publishes.push_back(now_.count()); };
    w.now = [this] { return kStart + now_; };
    // Minutes are whole minutes since the start, so 20 s gives "09:00", 60 s gives "09:01" and 320
    // s gives "09:05".
    w.local_time = [this] { return fmt::format("09:{:02}", now_.count() / 60); };
    // The only place the fake clock moves. It records the pause, advances, and applies every
    // change due by the new time, earliest first. The loop therefore sees a change made at 50 s
    // only in the round after the sleep that reaches 60 s.
    w.sleep = [this](Seconds pause) {
      slept.push_back(pause.count());
      now_ += pause;
      while (!changes_.empty() && changes_.begin()->first <= now_) {
        changes_.begin()->second(*this);
        changes_.erase(changes_.begin());
      }
      // Stopping waits until the clock has passed `until_`. With 700 s and 20 s pauses, the last
      // sleep to request a stop is the one reaching 720 s.
      if (now_ > until_) stop_.request_stop();
    };
    return w;
  }

  // The key joins the connection and the storage with "|", so changing either one changes the key.
  // The run records when it ran and with what, then succeeds or fails as `outcome` says.
  ConnectorLoop slabsmith_loop() {
    ConnectorLoop loop;
    loop.name = "SlabSmith";
    loop.settings = [](const AppConfig& c) {
      return RoundSettings{c.slabsmith_enabled, c.slabsmith_connection + "|" + c.slabsmith_storage};
    };
    loop.run = [this](const AppConfig& c, const LineCredentials& creds, std::string_view time) -> Result<std::string> {
      runs.push_back(now_.count());
      run_settings.push_back(c.slabsmith_connection + "|" + c.slabsmith_storage);
      run_tokens.push_back(creds.api_token + "/" + creds.company_id);
      if (outcome) return up_to_date_text(time);
      // The context wraps the cause, so the chain reads "reach SQL Server at shop:1433: sign in to
      // the database".
      return std::unexpected(Error("sign in to the database").context("reach SQL Server at shop:1433"));
    };
    return loop;
  }

  // Blocks until a sleep requests the stop.
  void run(const ConnectorLoop& loop) { run_connector_loop(loop, world(), stop_.get_token()); }

  bool logged_in = true;
  AppConfig config;
  std::optional<LineCredentials> credentials = LineCredentials{"tok", "c1"};
  bool outcome = true;

  // Seconds since the start at each run.
  std::vector<long> runs;  // seconds since start of each run
  std::vector<std::string> run_settings;
  std::vector<std::string> run_tokens;
  std::vector<std::string> statuses;
  std::vector<long> publishes;
  std::vector<long> slept;
  int credential_reads = 0;

 private:
  Seconds now_{0};
  Seconds until_;
  // A multimap ordered by time, so `begin()` is always the earliest change, and changes sharing a
  // time stay in the order they were added.
  std::multimap<Seconds, std::function<void(FakeWorld&)>> changes_;
  std::stop_source stop_;
};

// With 20 s pauses the first round is due at 20 s and the interval then gives 320 s and 620 s. The
// next, 920 s, is past the 700 s stop. The status minutes follow from the fake local time: 0, 5
// and 10.
TEST(ConnectorLoopTest, RunsTwentySecondsAfterStartThenEveryFiveMinutes) {
  FakeWorld w(700s);
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(20, 320, 620));
  EXPECT_THAT(w.statuses, ElementsAre("Up to date \u00b7 checked at 09:00", "Up to date \u00b7 checked at 09:05",
                                      "Up to date \u00b7 checked at 09:10"));
  EXPECT_THAT(w.publishes, ElementsAre(20, 320, 620));
  EXPECT_THAT(w.run_tokens, ElementsAre("tok/c1", "tok/c1", "tok/c1"));
  for (long pause : w.slept) EXPECT_EQ(pause, 20);
}

// The storage set at 50 s is seen at 60 s as a new key. The same value saved at 90 s leaves the
// key equal, so nothing runs. The space added at 130 s is seen at 140 s; the next interval, 440 s,
// lies past 400 s.
TEST(ConnectorLoopTest, ASettingsChangeRunsAtTheNextRoundAndTheSameValuesDoNot) {
  FakeWorld w(400s);
  w.at(50s, [](FakeWorld& x) { x.config.slabsmith_storage = "D:\\Photos"; });
  w.at(90s, [](FakeWorld& x) { x.config.slabsmith_storage = "D:\\Photos"; });  // saved again, unchanged
  w.at(130s, [](FakeWorld& x) { x.config.slabsmith_connection += " "; });      // not trimmed: a change
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(20, 60, 140));
  EXPECT_THAT(w.run_settings,
              ElementsAre("Server=shop;Database=SlabSmith|", "Server=shop;Database=SlabSmith|D:\\Photos",
                          "Server=shop;Database=SlabSmith |D:\\Photos"));
}

// Switching off, seen at 60 s, forgets the last run. Switching on, seen at 120 s, then runs at
// once. Rounds while switched off set no status and publish nothing.
TEST(ConnectorLoopTest, SwitchingOffAndOnRunsAtOnceAndLeavesTheStatusAlone) {
  FakeWorld w(200s);
  w.at(50s, [](FakeWorld& x) { x.config.slabsmith_enabled = false; });
  w.at(110s, [](FakeWorld& x) { x.config.slabsmith_enabled = true; });
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(20, 120));
  EXPECT_THAT(w.publishes, ElementsAre(20, 120));
  EXPECT_EQ(w.statuses.size(), 2u);
}

// The sign-out is seen at 40 s and the sign-in at 200 s. The remembered run at 20 s stays, so the
// next run waits for 320 s.
TEST(ConnectorLoopTest, SigningOutKeepsTheLastRunSoANewSignInWaitsForTheInterval) {
  FakeWorld w(400s);
  w.at(30s, [](FakeWorld& x) { x.logged_in = false; });
  w.at(190s, [](FakeWorld& x) { x.logged_in = true; });
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(20, 320));
}

// The round at 20 s reads no credentials. It still counts as the last run, so credentials given at
// 100 s are first used at 320 s. That round sets no status, publishes nothing and logs nothing.
TEST(ConnectorLoopTest, MissingCredentialsSkipTheRunSilentlyAndCountAsAnAttempt) {
  LogCapture log;
  FakeWorld w(700s);
  w.credentials.reset();
  w.at(100s, [](FakeWorld& x) { x.credentials = LineCredentials{"tok2", "c2"}; });
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(320, 620));
  EXPECT_THAT(w.run_tokens, ElementsAre("tok2/c2", "tok2/c2"));
  EXPECT_EQ(w.credential_reads, 3);  // at 20 (missing), 320, 620
  EXPECT_THAT(w.publishes, ElementsAre(320, 620));
  EXPECT_THAT(log.events(), IsEmpty());
}

// The failure at 20 s shows the whole chain in the status and logs one warning prefixed by the
// loop's name. The new connection, seen at 60 s, is a changed key, so the retry comes at once
// rather than at 320 s.
TEST(ConnectorLoopTest, AFailedRunShowsTheWholeChainLogsAWarningAndRetriesOnAKeyChange) {
  LogCapture log;
  FakeWorld w(100s);
  w.outcome = false;
  w.at(50s, [](FakeWorld& x) {
    x.outcome = true;
    x.config.slabsmith_connection = "Server=shop,1500;Database=SlabSmith";
  });
  w.run(w.slabsmith_loop());

  EXPECT_THAT(w.runs, ElementsAre(20, 60));
  EXPECT_THAT(w.statuses,
              ElementsAre("Last attempt at 09:00 failed: reach SQL Server at shop:1433: sign in to the database",
                          "Up to date \u00b7 checked at 09:01"));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zellow_drive_lib");
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].text, "SlabSmith sync: reach SQL Server at shop:1433: sign in to the database");
}

// Without a key, the storage change at 50 s cannot start a run, and only the interval counts.
TEST(ConnectorLoopTest, ALoopWithoutAKeyRunsOnTheIntervalOnly) {
  FakeWorld w(400s);
  ConnectorLoop loop = w.slabsmith_loop();
  loop.settings = [](const AppConfig& c) { return RoundSettings{c.lt3raptor_enabled, std::nullopt}; };
  w.config.lt3raptor_enabled = true;
  w.at(50s, [](FakeWorld& x) { x.config.slabsmith_storage = "changed"; });
  w.run(loop);

  EXPECT_THAT(w.runs, ElementsAre(20, 320));
}

// ---- Status texts -------------------------------------------------------

TEST(StatusTextTest, TextsReadAsThePageShowsThem) {
  // The context comes first in the chain, ahead of the message it wraps.
  const Error chain = Error("Token error: 'Login failed'").context("sign in to the database");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {up_to_date_text("07:05"), "Up to date \u00b7 checked at 07:05"},
      {jobs_synced_text("08:00", 4, 3, 9, 0), "Synced at 08:00: 4 jobs read, 3 linked to a job here, 9 files sent"},
      {jobs_synced_text("08:00", 4, 3, 9, 2),
       "Synced at 08:00: 4 jobs read, 3 linked to a job here, 9 files sent, 2 photos only in ZIZ Uvivo"},
      {lt3raptor_not_installed_text("12:00"),
       "LT3Raptor is not installed for this Windows user \u00b7 checked at 12:00"},
      {failed_run_text("12:01", chain),
       "Last attempt at 12:01 failed: sign in to the database: Token error: 'Login failed'"},
      {failed_run_text("12:02", Error("dbo.Slabs has no Template column: this SlabSmith version is not supported")),
       "Last attempt at 12:02 failed: dbo.Slabs has no Template column: this SlabSmith version is not supported"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text, expected);
}

// This uses the real local clock, so only the shape is checked: five characters, a colon in the
// middle, an hour below 24 and a minute below 60.
TEST(StatusTextTest, LocalTimeIsTwoDigitHoursAndMinutes) {
  const std::string time = LoopWorld::local_time_hhmm();
  ASSERT_EQ(time.size(), 5u);
  EXPECT_EQ(time[2], ':');
  EXPECT_LT(std::stoi(time.substr(0, 2)), 24);
  EXPECT_LT(std::stoi(time.substr(3, 2)), 60);
}

}  // namespace
}  // namespace drive_core::connectors
