#pragma once
// An App over real peers where they run here: the fake cloud service over
// HTTPS with a stateful drive of company "c1", the Secret Service of the
// keyring the test runs in (with-keyring.sh), settings and cache in a
// temporary folder, and the recording platform. The official API is the
// fake service's own base URL. What cannot run here is scripted: the "net"
// and "cmdkey" commands (FakeRunner). Background loops wait until the App
// shuts down, and a session's sync loop is only recorded, unless a test
// says otherwise; the clock stands still at `now_`.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "crypto.hpp"
#include "dispatch.hpp"
#include "fake_cloud.hpp"
#include "fake_drive.hpp"
#include "fake_runner.hpp"
#include "page_answer.hpp"
#include "recording_platform.hpp"
#include "test_files.hpp"

namespace corvane::testing {

using drive_core::testing::FakeCloud;
using drive_core::testing::FakeDrive;
using drive_core::testing::RecordedRequest;
using drive_core::testing::Reply;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the App from env_ (tests may change env_ first).
  void make_app();
  // Runs one command as the page would and waits for its answer; main-thread
  // work posted meanwhile runs on this (the main) thread.
  PageAnswer invoke(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // The same in two steps, for a command that runs while the test does
  // more: start() dispatches it, finish() waits for its answer.
  std::future<CommandResult> start(std::string_view name, nlohmann::json args = nlohmann::json::object());
  PageAnswer finish(std::future<CommandResult>& answer);
  // Runs main-thread work until `done` holds.
  void pump_until(const std::function<bool()>& done);

  // Stores credentials and a signed-in session as start-up would find them.
  void store_credentials(const std::string& token = "tok-SECRET-51c2", const std::string& company = "c1");
  // Signs in through setup_app with stored credentials.
  void start_signed_in();

  drive_core::AppConfig settings() { return app_->state().config.get(); }
  drive_core::AppConfig saved_settings() { return drive_core::AppConfig::load(env_.paths); }
  std::string official_url() const { return cloud_.base_url(); }
  std::vector<std::string> cloud_calls() const;
  // Runs the engine's sync loop here: true when it ends before its first
  // pass, as the loop of a session that was asked to stop (or has expired)
  // does; false when it runs one, which then ends it at its request for the
  // change feed. From then on that request is answered 503, in place of the
  // fake drive's answer.
  bool sync_loop_ends_before_a_pass(drive_core::sync::DriveEngine& engine);

  std::filesystem::path root_;
  FakeCloud cloud_{FakeCloud::Scheme::Https};
  std::unique_ptr<FakeDrive> drive_;
  std::shared_ptr<drive_core::testing::FakeRunner> runner_ = std::make_shared<drive_core::testing::FakeRunner>();
  std::shared_ptr<RecordingPlatform> platform_ = std::make_shared<RecordingPlatform>();
  std::shared_ptr<QueuedMainThread> main_ = std::make_shared<QueuedMainThread>();
  ShellEnvironment env_;
  AppHandle app_;
  std::atomic<std::int64_t> now_{1'700'000'000};
  std::atomic<int> sync_loops_started_{0};
};

}  // namespace corvane::testing
