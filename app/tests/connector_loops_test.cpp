// The connectors in the shell: the connection-test commands as the page
// invokes them (the real FreeTDS ODBC driver against the fake TDS server, a
// real LT3Raptor SQLite database), and the three loops on the schedule with
// an injected sleeper and clocks: a round happens only when the test lets
// one through, and time moves only when the test moves it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "connector_loops.hpp"
#include "fake_tds_server.hpp"
#include "log.hpp"
#include "lt3raptor/run_plan.hpp"
#include "lt3raptor_fixture.hpp"
#include "registry.hpp"
#include "shell_fixture.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using drive_core::testing::FakeTdsServer;
using drive_core::testing::Lt3Install;
using drive_core::testing::TdsColumn;
using drive_core::testing::TdsReply;
using drive_core::testing::TdsResult;
using drive_core::testing::TdsType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kToken = "tok-SECRET-51c2";  // what store_credentials() saves
const std::string kBadConnection = "Server=a,1,2;Database=SlabSmith";
const std::string kBadConnectionChain = "connection string: Conversion error: Server value faulty.";
const std::string kOfficialOnly = "This build only accepts the official Corvane API over HTTPS.";

// Lets the loops' sleeps end one at a time: a loop blocks in its sleep until
// step() lets it through, and step() returns once the loop has finished its
// round and is asleep again.
class RoundGate {
 public:
  ShellSleeper sleeper() {
    return [this](std::chrono::seconds pause, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      pauses_.push_back(pause);
      changed_.notify_all();
      if (!changed_.wait(lock, stop, [&] { return permits_ > 0; })) return false;
      --permits_;
      return true;
    };
  }
  void wait_asleep(std::size_t sleeps) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pauses_.size() >= sleeps; });
  }
  void step() {
    std::unique_lock lock(mutex_);
    const std::size_t next = pauses_.size() + 1;
    ++permits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return pauses_.size() >= next; });
  }
  std::vector<std::chrono::seconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::chrono::seconds> pauses_;
  int permits_ = 0;
};

using LoopFn = void (*)(const AppHandle&, std::stop_token);
using StatusField = Guarded<std::string> AppState::*;

class Connectors : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // LT3Raptor's database lives in this user's data folder, beside ours.
    env_.paths = lt3_.paths();
    env_.mount.paths = env_.paths;
    fs::create_directories(env_.paths.temp);
    env_.sleeper = gate_.sleeper();
    env_.monotonic_now = [this] {
      return drive_core::connectors::MonotonicTime(std::chrono::seconds(seconds_.load()));
    };
    env_.local_time_hhmm = [this] {
      std::lock_guard lock(time_mutex_);
      return time_;
    };
    make_app();
    drive_core::AppConfig config = drive_core::AppConfig::defaults(env_.paths);
    config.api_base_url = official_url();
    app_->state().config.set(config);
  }

  // Signed in with stored credentials, the settings changed by `change`.
  void sign_in(const std::function<void(drive_core::AppConfig&)>& change) {
    store_credentials();
    app_->state().config.with([&](drive_core::AppConfig& c) { change(c); });
    app_->state().logged_in.set(true);
  }

  // Starts the loop; it is asleep before its first round when this returns.
  void start(LoopFn loop) {
    app_->spawn_loop(loop);
    gate_.wait_asleep(1);
  }

  // Lets one round run, `seconds` after the previous one.
  void round_after(std::int64_t seconds) {
    seconds_ += seconds;
    gate_.step();
  }

  // A job of LT3Raptor with one drawing, changed after the first run's cursor.
  void add_job(const std::string& id) {
    const std::int64_t ticks = drive_core::lt3raptor::initial_cursor(now_.load()) + 5;
    const nlohmann::json page = {
        {"elements", {{{"type", "Line"}, {"start", {{"x", 0}, {"y", 0}}}, {"end", {{"x", 1}, {"y", 0}}}}}}};
    const nlohmann::json job = {{"reference", "Ref " + id}, {"documentSequence", {id + "-p0"}}};
    lt3_.add({{id + "-p0", 401, id, nullptr, page.dump(), ticks}, {id, 400, nullptr, "Job " + id, job.dump(), ticks}});
  }

  // Job "j1" in LT3Raptor, a service that links every job it is sent and
  // takes every file, and the LT3Raptor loop switched on and started.
  void start_lt3raptor_with_a_job() {
    add_job("j1");
    cloud_.on("POST", "/companies/c1/lt3raptor/sync", [](const RecordedRequest& request) {
      nlohmann::json matched = nlohmann::json::array();
      const nlohmann::json body = nlohmann::json::parse(request.body);
      for (const auto& job : body["jobs"]) matched.push_back({{"id", job["id"]}});
      return Reply{200, FakeCloud::envelope({{"matched", matched}})};
    });
    cloud_.on("POST", "/companies/c1/lt3raptor/file", Reply{200, FakeCloud::envelope(nullptr)});
    sign_in([](drive_core::AppConfig& c) { c.lt3raptor_enabled = true; });
    start(lt3raptor_sync_loop);
  }

  // The local time the next round starts at.
  void set_time(std::string hhmm) {
    std::lock_guard lock(time_mutex_);
    time_ = std::move(hhmm);
  }

  Lt3Install lt3_;
  RoundGate gate_;
  std::atomic<std::int64_t> seconds_{1'000};
  std::mutex time_mutex_;
  std::string time_ = "09:41";
};

// ---- Connection tests --------------------------------------------------

TEST_F(Connectors, ConnectionTestsAnswerTheCountOrTheWholeError) {
  FakeTdsServer sql;
  sql.on("SELECT COUNT_BIG(*) FROM dbo.Slabs WHERE [Template] = 0",
         TdsReply{.result = TdsResult{.columns = {{"", TdsType::BigInt}}, .rows = {{"412"}}}});
  sql.on("SELECT COUNT_BIG(*) FROM dbo.Magazzino",
         TdsReply{.result = TdsResult{.columns = {{"", TdsType::BigInt}}, .rows = {{"37"}}}});
  const std::string reachable = fmt::format(
      "  Server=127.0.0.1,{};Database=SlabSmith;User ID=corvane;Password=secret;Encrypt=false;"
      "TrustServerCertificate=true ",
      sql.port());
  lt3_.add({{std::string("a"), 400, nullptr, nullptr, nullptr, std::int64_t{1}},
            {std::string("b"), 400, nullptr, nullptr, nullptr, std::int64_t{2}}});

  struct Case {
    const char* command;
    nlohmann::json args;
    PageAnswer answer;
  };
  const std::vector<Case> cases = {
      {"test_slabsmith", {{"connection", reachable}}, "Connected: 412 slabs in SlabSmith."},
      {"test_taglio", {{"connection", reachable}}, "Connected: 37 slabs in Slab Inventory."},
      {"test_slabsmith", {{"connection", kBadConnection}}, std::unexpected(kBadConnectionChain)},
      {"test_taglio", {{"connection", kBadConnection}}, std::unexpected(kBadConnectionChain)},
      {"test_slabsmith", nlohmann::json::object(),
       std::unexpected("command test_slabsmith: missing argument `connection`")},
      {"test_taglio",
       {{"connection", false}},
       std::unexpected("command test_taglio: argument `connection` must be a string")},
      {"test_lt3raptor", nullptr, "Connected: 2 jobs in LT3Raptor."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(sql.logins().size(), 2u) << "one connection per reachable test";

  fs::remove(lt3_.database());
  EXPECT_EQ(
      invoke("test_lt3raptor"),
      PageAnswer(std::unexpected(
          "LT3Raptor was not found for this Windows user. Open LT3Raptor once on this computer, then try again.")));

  // The tests store nothing and tell nobody.
  EXPECT_TRUE(platform_->calls().empty());
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_FALSE(fs::exists(env_.paths.data_dir()));
  EXPECT_EQ(app_->state().slabsmith_status.get(), "");
  EXPECT_EQ(app_->state().taglio_status.get(), "");
  EXPECT_EQ(app_->state().lt3raptor_status.get(), "");
}

// ---- Loops -------------------------------------------------------------

TEST_F(Connectors, TheSetupStepStartsTheThreeLoopsInOrder) {
  std::vector<std::string> names;
  for (const BackgroundLoop& loop : connector_loops()) names.push_back(loop.name);
  EXPECT_THAT(names, ElementsAre("slabsmith_sync_loop", "taglio_sync_loop", "lt3raptor_sync_loop"));
}

TEST_F(Connectors, AnLt3RaptorRunSendsWithTheStoredTokenThenWaitsItsInterval) {
  start_lt3raptor_with_a_job();

  round_after(20);
  EXPECT_EQ(app_->state().lt3raptor_status.get(), "Synced at 09:41: 1 jobs read, 1 linked to a job here, 1 files sent");
  EXPECT_THAT(cloud_calls(),
              ElementsAre(HasSubstr("/companies/c1/lt3raptor/sync"), HasSubstr("/companies/c1/lt3raptor/file")));
  for (const RecordedRequest& r : cloud_.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kToken));
  ASSERT_EQ(platform_->status_events().size(), 1u);
  EXPECT_THAT(platform_->status_events()[0], HasSubstr("\"lt3raptor_status\":\"Synced at 09:41: 1 jobs read"));

  // 299 seconds after the run started: not due; 300: due.
  cloud_.clear_requests();
  round_after(20);
  round_after(279);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(platform_->status_events().size(), 1u);
  round_after(1);
  EXPECT_EQ(app_->state().lt3raptor_status.get(), "Up to date \u00b7 checked at 09:41");
  EXPECT_EQ(platform_->status_events().size(), 2u);
  EXPECT_TRUE(cloud_.requests().empty()) << "nothing changed, nothing sent";
}

// One round after another of the shell's LT3Raptor loop: the status text it
// writes and publishes, and the WARN line of a failed run.
TEST_F(Connectors, Lt3RaptorRoundsGiveTheStatusTextAndLogFailures) {
  start_lt3raptor_with_a_job();
  auto round_at = [&](std::string hhmm) {
    set_time(std::move(hhmm));
    round_after(300);
    return app_->state().lt3raptor_status.get();
  };

  EXPECT_EQ(round_at("12:00"), "Synced at 12:00: 1 jobs read, 1 linked to a job here, 1 files sent");

  cloud_.on("POST", "/companies/c1/lt3raptor/sync", Reply{500, FakeCloud::failure("down")});
  lt3_.sql(fmt::format("UPDATE entity SET updated_at = {} WHERE id = 'j1'",
                       drive_core::lt3raptor::initial_cursor(now_.load()) + 50));
  drive_core::LogCapture capture;
  EXPECT_EQ(round_at("12:05"), "Last attempt at 12:05 failed: LT3Raptor line API 500 Internal Server Error: down");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zellow_drive_lib");
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(events[0].text, "LT3Raptor sync: LT3Raptor line API 500 Internal Server Error: down");
  EXPECT_THAT(capture.dump(), Not(HasSubstr(kToken)));

  fs::remove_all(lt3_.paths().packages_root / "Packages");
  cloud_.clear_requests();
  EXPECT_EQ(round_at("12:10"), "LT3Raptor is not installed for this Windows user \u00b7 checked at 12:10");
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(capture.events().size(), 1u) << "a missing database is no failure";
}

struct LoopCase {
  std::string name;
  LoopFn loop;
  StatusField status;
  // Switches the connector on or off, with a connection that cannot work.
  void (*switch_to)(drive_core::AppConfig&, bool on);
};

const LoopCase kLoops[] = {
    {"SlabSmith", slabsmith_sync_loop, &AppState::slabsmith_status,
     [](drive_core::AppConfig& c, bool on) {
       c.slabsmith_enabled = on;
       c.slabsmith_connection = kBadConnection;
     }},
    {"Slab Inventory", taglio_sync_loop, &AppState::taglio_status,
     [](drive_core::AppConfig& c, bool on) {
       c.taglio_enabled = on;
       c.taglio_connection = kBadConnection;
     }},
    {"LT3Raptor", lt3raptor_sync_loop, &AppState::lt3raptor_status,
     [](drive_core::AppConfig& c, bool on) { c.lt3raptor_enabled = on; }},
};

class EachLoop : public Connectors, public ::testing::WithParamInterface<LoopCase> {
 protected:
  std::string status() { return (app_->state().*GetParam().status).get(); }
};

TEST_P(EachLoop, SwitchedOffItDoesNothingSwitchedOnItRunsAndPublishes) {
  const LoopCase& c = GetParam();
  fs::remove_all(lt3_.paths().packages_root / "Packages");  // LT3Raptor is not installed
  sign_in([&](drive_core::AppConfig& config) { c.switch_to(config, false); });
  (app_->state().*c.status).set("earlier text");
  drive_core::LogCapture log;
  start(c.loop);

  round_after(20);
  round_after(300);
  EXPECT_EQ(status(), "earlier text");
  EXPECT_TRUE(platform_->calls().empty());

  app_->state().config.with([&](drive_core::AppConfig& config) { c.switch_to(config, true); });
  round_after(20);
  const std::string text = status();
  if (c.name == "LT3Raptor") {
    EXPECT_EQ(text, "LT3Raptor is not installed for this Windows user \u00b7 checked at 09:41");
    EXPECT_TRUE(log.events().empty());
  } else {
    EXPECT_EQ(text, "Last attempt at 09:41 failed: " + kBadConnectionChain);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].target, "zellow_drive_lib");
    EXPECT_EQ(events[0].text, c.name + " sync: " + kBadConnectionChain);
  }
  const auto published = platform_->status_events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_THAT(published[0], HasSubstr(nlohmann::json(text).dump()));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_THAT(gate_.pauses(), ::testing::Each(std::chrono::seconds(20)));
}

TEST_P(EachLoop, ARefusedApiUrlFailsTheRunAndSendsNoToken) {
  const LoopCase& c = GetParam();
  add_job("j1");  // LT3Raptor is installed and has something to send
  sign_in([&](drive_core::AppConfig& config) {
    c.switch_to(config, true);
    // The official host, another path: the check refuses it before any
    // connection to the database or the service.
    config.api_base_url = official_url().substr(0, official_url().rfind("/api/v1")) + "/api/v2";
  });
  drive_core::LogCapture log;
  start(c.loop);
  round_after(20);

  EXPECT_EQ(status(), "Last attempt at 09:41 failed: " + std::string(kOfficialOnly));
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, c.name + " sync: " + std::string(kOfficialOnly));
  EXPECT_THAT(log.dump(), Not(HasSubstr(kToken)));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(platform_->status_events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Connectors, EachLoop, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                           std::string name = info.param.name;
                           std::erase(name, ' ');
                           return name;
                         });

}  // namespace
}  // namespace corvane::testing
