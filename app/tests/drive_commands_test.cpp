// The drive commands on a signed-in session over the stateful fake drive.
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "log.hpp"
#include "scope_exit.hpp"
#include "session.hpp"
#include "shell_fixture.hpp"
#include "sync/engine.hpp"
#include "tray_actions.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A latch a test opens once; waiters pass from then on.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// The sync loop's pauses as a test holds them: the n-th pause returns once
// n pauses are allowed (all of them until a test holds them).
class LoopPauses {
 public:
  void pause() {
    std::unique_lock lock(mutex_);
    const int n = ++taken_;
    changed_.notify_all();
    if (on_pause_) on_pause_(n);
    changed_.wait(lock, [&] { return n <= allowed_; });
  }
  // The pauses up to the n-th return; later ones wait for a larger n.
  void allow(int n) {
    std::lock_guard lock(mutex_);
    allowed_ = n;
    changed_.notify_all();
  }
  int taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // Called with each pause's number as it begins (under the pauses' lock).
  void on_pause(std::function<void(int)> call) {
    std::lock_guard lock(mutex_);
    on_pause_ = std::move(call);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int taken_ = 0;
  int allowed_ = std::numeric_limits<int>::max();
  std::function<void(int)> on_pause_;
};

class DriveCommands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    pauses_ = std::make_shared<LoopPauses>();
    env_.engine.sleeper = [pauses = pauses_](std::chrono::seconds) { pauses->pause(); };
    drive_->add_file("Welcome.txt", "hello");
    drive_->add_folder("Zeta");
    drive_->add_file("Jobs/Kitchen/plan.pdf", std::string(3000, 'p'));
    drive_->add_file("Jobs/Kitchen/photo.jpg", std::string(2000, 'j'));
    drive_->add_folder("Jobs/Bath");
    drive_->add_folder("alpha");
    start_signed_in();
    platform_->clear();
    cloud_.clear_requests();
    engine_ = app_->state().session_copy();
  }
  std::vector<std::string> names(const PageAnswer& listed) {
    std::vector<std::string> out;
    for (const auto& entry : *listed)
      out.push_back(entry["name"].get<std::string>() + "|" + entry["path"].get<std::string>());
    return out;
  }
  // The session's own sync loop, on a thread of its own, until the test
  // ends (or stop()).
  class RunningLoop {
   public:
    RunningLoop(EngineRef engine, LoopPauses& pauses)
        : engine_(std::move(engine)),
          pauses_(pauses),
          thread_([this](std::stop_token stop) { engine_->run_sync_loop(std::move(stop)); }) {}
    ~RunningLoop() { stop(); }
    void stop() {
      thread_.request_stop();
      pauses_.allow(std::numeric_limits<int>::max());
      if (thread_.joinable()) thread_.join();
    }

   private:
    EngineRef engine_;
    LoopPauses& pauses_;
    std::jthread thread_;
  };

  // `count` files under "Big", each answered by `serve` with the file's
  // number in the order of requests (from 1) before its content goes out.
  std::vector<std::string> add_big_folder(int count, std::function<void(int)> serve) {
    std::vector<std::string> paths;
    auto served = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < count; ++i) {
      const std::string path = fmt::format("Big/f{:02}.txt", i);
      const std::string content = fmt::format("content of {}", path);
      const auto added = drive_->add_file(path, content);
      cloud_.on("GET", drive_->drive_prefix() + "files/" + added["entity_id"].get<std::string>() + "/content",
                [served, serve, content](const RecordedRequest&) {
                  serve(++*served);
                  return Reply{.body = content, .content_type = "application/octet-stream"};
                });
      paths.push_back(path);
    }
    return paths;
  }
  std::size_t content_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : cloud_.requests()) n += r.path.ends_with("/content") ? 1 : 0;
    return n;
  }

  EngineRef engine_;
  std::shared_ptr<LoopPauses> pauses_;
};

TEST_F(DriveCommands, FoldersComeFromTheServiceWhileOnlineAndFromTheCacheOffline) {
  // The service's own order; a capital "Folder" and files are left out.
  cloud_.on("GET", drive_->drive_prefix() + "tree",
            Reply{.body = FakeCloud::envelope({{"path", ""},
                                               {"nodes",
                                                {{{"name", "Zeta"}, {"path", "Zeta"}, {"type", "folder"}},
                                                 {{"name", "Odd"}, {"path", "Odd"}, {"type", "Folder"}},
                                                 {{"name", "a.txt"}, {"path", "a.txt"}, {"type", "file"}},
                                                 {{"name", "alpha"}, {"path", "alpha"}, {"type", "folder"}}}},
                                               {"page", 1},
                                               {"per_page", 100},
                                               {"total", 4},
                                               {"has_more", false}})});
  auto online = invoke("list_drive_folders", {{"path", nullptr}});
  ASSERT_TRUE(online.has_value()) << online.error();
  EXPECT_THAT(names(online), ElementsAre("Zeta|Zeta", "alpha|alpha"));
  EXPECT_EQ(online->dump(), R"([{"name":"Zeta","path":"Zeta"},{"name":"alpha","path":"alpha"}])");

  engine_->mark_offline();
  cloud_.clear_requests();
  for (const nlohmann::json& root : {nlohmann::json(""), nlohmann::json(nullptr)}) {
    auto offline = invoke("list_drive_folders", {{"path", root}});
    ASSERT_TRUE(offline.has_value());
    EXPECT_THAT(names(offline), ElementsAre("Zeta|Zeta", "alpha|alpha"));  // byte order; "Odd" is no folder
  }
  EXPECT_EQ(invoke("list_drive_folders", {{"path", "Never/Seen"}}), PageAnswer(nlohmann::ordered_json::array()));
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(platform_->status_events().empty());
}

TEST_F(DriveCommands, AFailedRefreshTakesTheSessionOfflineAndFallsBackToTheCache) {
  ASSERT_TRUE(invoke("list_drive_folders", {{"path", "Jobs"}}).has_value());  // cached now
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 503, .body = "maintenance"});

  drive_core::LogCapture capture;
  auto cached = invoke("list_drive_folders", {{"path", "Jobs"}});
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_THAT(names(cached), ElementsAre("Bath|Jobs/Bath", "Kitchen|Jobs/Kitchen"));
  EXPECT_FALSE(engine_->is_online());
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_THAT(status.detail, StartsWith("Drive is offline: "));
  EXPECT_THAT(capture.dump(), HasSubstr("warning drive_core::sync: online tree refresh failed for Jobs: "));
}

TEST_F(DriveCommands, AFailedRefreshOfAnUncachedFolderAnswersTheFailureOnce) {
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 503, .body = "maintenance"});
  auto failed = invoke("list_drive_folders", {{"path", "Jobs/Bath"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(engine_->status_snapshot().detail, "Drive is offline: " + failed.error());
  // Offline now: the cache answers, without asking the service.
  cloud_.clear_requests();
  EXPECT_EQ(invoke("list_drive_folders", {{"path", "Jobs/Bath"}}), PageAnswer(nlohmann::ordered_json::array()));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(DriveCommands, ARejectedTokenSignsOutWithinOneWatcherCycle) {
  cloud_.on("GET", drive_->drive_prefix() + "tree", Reply{.status = 401, .body = "{}"});
  auto failed = invoke("list_drive_folders", {{"path", nullptr}});
  EXPECT_EQ(failed, PageAnswer(std::unexpected("session expired \u2014 sign in again")));
  EXPECT_TRUE(engine_->is_session_expired());

  drive_core::LogCapture capture;
  cloud_.clear_requests();
  session_expiry_cycle(*app_);
  EXPECT_FALSE(app_->state().logged_in.get());
  EXPECT_EQ(app_->state().session_copy(), nullptr);
  EXPECT_TRUE(sync_loop_ends_before_a_pass(*engine_));
  EXPECT_FALSE(env_.credentials->read_api_token().has_value());
  EXPECT_FALSE(env_.credentials->read_company_id().has_value());
  EXPECT_THAT(platform_->notifications(),
              ElementsAre("Signed out: Your Corvane Drive session expired. Please sign in again."));
  EXPECT_TRUE(cloud_.requests().empty());  // the rejected token is not revoked
  EXPECT_THAT(capture.dump(), HasSubstr("warning zellow_drive_lib: session expired on server \u2014 signing out"));
  auto events = platform_->status_events();
  ASSERT_FALSE(events.empty());
  EXPECT_THAT(events.back(), StartsWith(R"({"logged_in":false,)"));

  // Signed out once: the next cycle only publishes.
  platform_->clear();
  session_expiry_cycle(*app_);
  EXPECT_TRUE(platform_->notifications().empty());
  EXPECT_EQ(platform_->status_events().size(), 1u);
}

TEST_F(DriveCommands, PinningMakesAnOfflineCopyAndUnpinningRemovesIt) {
  ASSERT_EQ(invoke("pin_folder", {{"path", "Jobs"}}), PageAnswer(nullptr));
  const auto plan = engine_->cache().folder().content_path("Jobs/Kitchen/plan.pdf");
  EXPECT_EQ(drive_core::testing::read_file(plan), std::string(3000, 'p'));
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "idle");
  EXPECT_EQ(status.last_sync, now_.load());
  auto state = *invoke("get_state");
  EXPECT_EQ(state["pinned_paths"], nlohmann::ordered_json::array({"Jobs"}));
  EXPECT_EQ(state["cache_usage_human"], "4.9 KB cached");
  EXPECT_EQ(platform_->status_events().size(), 1u);

  ASSERT_EQ(invoke("unpin_folder", {{"path", "Jobs"}}), PageAnswer(nullptr));
  EXPECT_FALSE(std::filesystem::exists(plan));
  EXPECT_EQ((*invoke("get_state"))["pinned_paths"], nlohmann::ordered_json::array());
  EXPECT_EQ(platform_->status_events().size(), 2u);
}

// Unpinning a folder while its offline copy runs, from the pin command or
// from the sync loop: the copy stops at its next file, and nothing of the
// folder stays stored, the file that was downloading included.
TEST_F(DriveCommands, UnpinningDuringAnOfflineCopyStopsItAndLeavesNothingStored) {
  for (const bool from_loop : {false, true}) {
    SCOPED_TRACE(from_loop ? "the sync loop's copy" : "the pin command's copy");
    TearDown();
    SetUp();
    Latch third_downloading, unpinned;
    const std::vector<std::string> files = add_big_folder(12, [&](int n) {
      if (n != 3) return;
      third_downloading.open();
      unpinned.wait();
    });
    std::optional<RunningLoop> loop;
    std::future<CommandResult> pinned;
    const drive_core::ScopeExit release{[&unpinned] { unpinned.open(); }};  // before the loop is stopped
    if (from_loop) {
      ASSERT_TRUE(engine_->cache().pins().pin("Big").has_value());
      pauses_->allow(0);  // the loop's first pass, then it waits
      loop.emplace(engine_, *pauses_);
    } else {
      pinned = start("pin_folder", {{"path", "Big"}});
    }
    pump_until([&] { return third_downloading.is_open(); });
    ASSERT_EQ(invoke("unpin_folder", {{"path", "Big"}}), PageAnswer(nullptr));
    unpinned.open();
    if (from_loop) {
      pump_until([&] { return pauses_->taken() >= 1; });  // the pass has ended
    } else {
      EXPECT_EQ(finish(pinned), PageAnswer(nullptr));
    }

    EXPECT_EQ(content_requests(), 3u);
    for (const std::string& path : files) {
      EXPECT_FALSE(engine_->cache().folder().has_content(path)) << path;
      EXPECT_EQ(engine_->cache().records().cached_etag(path).value(), std::nullopt) << path;
    }
    auto state = *invoke("get_state");
    EXPECT_EQ(state["pinned_paths"], nlohmann::ordered_json::array());
    EXPECT_EQ(state["cache_usage_human"], "No offline cache yet");
    EXPECT_NE(state["sync_phase"], "syncing");
  }
}

// A pin whose copy outlasts a pause of the sync loop: the loop's next pass
// leaves that pin to the copy under way, so each file is asked for once,
// and logged once.
TEST_F(DriveCommands, APinLongerThanTheLoopsPauseAsksForEachFileOnce) {
  Latch first_downloading, go_on;
  constexpr int kFiles = 12;
  const std::vector<std::string> files = add_big_folder(kFiles, [&](int n) {
    if (n == 1) {
      first_downloading.open();
      go_on.wait();
    } else {
      go_on.open();  // a second copy of the same files has started
    }
  });
  // The loop's second pause: its next pass has come and gone.
  pauses_->on_pause([&](int n) {
    if (n == 2) go_on.open();
  });
  pauses_->allow(0);
  RunningLoop loop(engine_, *pauses_);
  const drive_core::ScopeExit release{[&go_on] { go_on.open(); }};  // before the loop is stopped
  pump_until([&] { return pauses_->taken() >= 1; });                // the first pass, before the pin

  drive_core::LogCapture logs;
  auto pinned = start("pin_folder", {{"path", "Big"}});
  pump_until([&] { return first_downloading.is_open(); });
  pauses_->allow(1);  // one pause of the loop ends while the pin runs
  EXPECT_EQ(finish(pinned), PageAnswer(nullptr));
  loop.stop();

  EXPECT_EQ(content_requests(), static_cast<std::size_t>(kFiles));
  // One INFO line per file stored, and no other.
  std::map<std::string, int> cached_lines;
  for (const drive_core::LogEvent& e : logs.events()) {
    if (e.text.starts_with("cached ")) {
      EXPECT_EQ(e.level, spdlog::level::info) << e.text;
      ++cached_lines[e.text.substr(7)];
    }
  }
  EXPECT_EQ(cached_lines.size(), files.size());
  for (const std::string& path : files) {
    EXPECT_EQ(cached_lines[path], 1) << path;
    EXPECT_TRUE(engine_->cache().folder().has_content(path)) << path;
  }
}

TEST_F(DriveCommands, AFailedOfflineCopyEndsInTheErrorStatusWithThePinKept) {
  auto photo = drive_->node("Jobs/Kitchen/photo.jpg");
  cloud_.on("GET", drive_->drive_prefix() + "files/" + (*photo)["entity_id"].get<std::string>() + "/content",
            Reply{.status = 500, .body = "disk full"});
  auto failed = invoke("pin_folder", {{"path", "Jobs"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), StartsWith("1 file(s) could not be cached: Jobs/Kitchen/photo.jpg: "));
  auto status = engine_->status_snapshot();
  EXPECT_EQ(status.phase, "error");
  EXPECT_EQ(status.detail, failed.error());
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_EQ((*invoke("get_state"))["pinned_paths"], nlohmann::ordered_json::array({"Jobs"}));
}

TEST_F(DriveCommands, SyncNowPublishesOrNotifiesItsFailure) {
  ASSERT_EQ(invoke("sync_now"), PageAnswer(nullptr));
  EXPECT_EQ(platform_->status_events().size(), 1u);
  EXPECT_EQ(engine_->status_snapshot().phase, "idle");

  platform_->clear();
  cloud_.on("GET", drive_->drive_prefix() + "changes", Reply{.status = 502, .body = "bad gateway"});
  auto failed = invoke("sync_now");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(platform_->notifications(), ElementsAre("Sync issue: " + failed.error()));
  EXPECT_TRUE(platform_->status_events().empty());
  EXPECT_FALSE(engine_->is_online());
}

// A sync that meets the rejected token fails with it and says so as every
// failing sync does, with exactly the text it answers; the watcher then
// signs the session out and adds its own notification.
TEST_F(DriveCommands, ASyncThatMeetsARejectedTokenShowsItsIssueThenTheWatcherSignsOut) {
  const std::vector<std::pair<std::string, std::function<void()>>> syncs = {
      {"the page's Sync now",
       [this] {
         auto failed = invoke("sync_now");
         ASSERT_FALSE(failed.has_value());
         EXPECT_EQ(failed.error(), "session expired \u2014 sign in again");
       }},
      {"the tray's Sync Now", [this] { tray_sync(*app_); }},
  };
  cloud_.on("GET", drive_->drive_prefix() + "changes", Reply{.status = 401, .body = "{}"});
  for (const auto& [name, sync] : syncs) {
    if (!app_->state().logged_in.get()) {
      ASSERT_TRUE(complete_sign_in(*app_, settings(), "tok-SECRET-51c2", "c1").has_value());
    }
    platform_->clear();
    sync();
    session_expiry_cycle(*app_);
    EXPECT_FALSE(app_->state().logged_in.get()) << name;
    EXPECT_THAT(platform_->notifications(),
                ElementsAre("Sync issue: session expired \u2014 sign in again",
                            "Signed out: Your Corvane Drive session expired. Please sign in again."))
        << name;
  }
}

TEST_F(DriveCommands, WithoutASessionTheyAnswerNotLoggedInAndShowNothing) {
  ASSERT_EQ(invoke("logout"), PageAnswer(nullptr));
  platform_->clear();
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, nlohmann::json>>{{"sync_now", {}},
                                                           {"pin_folder", {{"path", "Jobs"}}},
                                                           {"unpin_folder", {{"path", "Jobs"}}},
                                                           {"list_drive_folders", {{"path", nullptr}}},
                                                           {"mount_drive", {}}}) {
    EXPECT_EQ(invoke(name, args), PageAnswer(std::unexpected("not logged in"))) << name;
  }
  EXPECT_TRUE(platform_->calls().empty());
}

}  // namespace
}  // namespace corvane::testing
