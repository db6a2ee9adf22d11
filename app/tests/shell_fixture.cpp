#include "shell_fixture.hpp"

#include <thread>

#include "registry.hpp"
#include "setup.hpp"
#include "sync/engine.hpp"

namespace corvane::testing {

void ShellTest::SetUp() {
  // A random suffix keeps repeated or parallel runs from sharing settings, cache or temp files.
  root_ = std::filesystem::temp_directory_path() / ("shell-test-" + drive_core::uuid_v4_simple());
  env_.paths = drive_core::Paths::under(root_);
  std::filesystem::create_directories(env_.paths.temp);
  drive_ = std::make_unique<FakeDrive>(cloud_);
  env_.credentials = std::make_shared<drive_core::CredentialStore>(drive_core::make_platform_credential_backend());
  env_.http.ca_file = cloud_.ca_file();
  env_.official_api_base_url = cloud_.base_url();
  env_.mount.runner = runner_;
  env_.mount.paths = env_.paths;
  // Returns at once, true unless a stop was requested, so mount waits cost no time.
  env_.mount.sleeper = [](std::chrono::seconds, std::stop_token stop) { return !stop.stop_requested(); };
  // Tests move time only by storing into now_; nothing else advances it.
  env_.clock = [this] { return now_.load(); };
  // Blocks until the App's stop token fires, or for at most an hour, then returns false so the
  // waiting loop ends.
  env_.sleeper = [](std::chrono::seconds, std::stop_token stop) {
    wait_for(std::chrono::hours(1), stop);
    return false;
  };
  env_.engine.clock = env_.clock;
  // Waits inside a sync pass return at once.
  env_.engine.sleeper = [](std::chrono::seconds) {};
  env_.engine.temp_dir = env_.paths.temp;
  // Only counts starts. sync_loop_ends_before_a_pass is the way to run a session's loop for real.
  env_.run_sync_loop = [this](EngineRef, std::stop_token) { ++sync_loops_started_; };
  env_.args = {"corvane-drive"};
  // The settings a signed-in user would have: the official API, port 0 so
  // each mount gets a free one.
  drive_core::AppConfig config = drive_core::AppConfig::defaults(env_.paths);
  config.api_base_url = cloud_.base_url();
  config.webdav_port = 0;
  ASSERT_TRUE(config.save(env_.paths).has_value());
}

// The handler fires on the loop's first request for the change feed. It marks that a pass ran and
// stops the token, so the loop ends there instead of running on.
bool ShellTest::sync_loop_ends_before_a_pass(drive_core::sync::DriveEngine& engine) {
  std::stop_source ended;
  std::atomic<bool> passed{false};
  cloud_.on("GET", drive_->drive_prefix() + "changes", [&](const RecordedRequest&) {
    passed = true;
    ended.request_stop();
    return Reply{.status = 503, .body = "ended by the test"};
  });
  engine.run_sync_loop(ended.get_token());
  // Replaces the handler with a plain reply because the handler captures `ended` and `passed` by
  // reference, and those die when this function returns.
  cloud_.on("GET", drive_->drive_prefix() + "changes", Reply{.status = 503, .body = "ended by the test"});
  return !passed;
}

void ShellTest::make_app() { app_ = App::create(platform_, main_, env_, shell_command_table()); }

void ShellTest::TearDown() {
  if (app_) {
    app_->state().mount.take();
    app_->shutdown();
    app_.reset();
  }
  (void)env_.credentials->delete_credentials();
  drive_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing inside TearDown.
  std::filesystem::remove_all(root_, ignored);
}

PageAnswer ShellTest::invoke(std::string_view name, nlohmann::json args) {
  auto answer = start(name, std::move(args));
  return finish(answer);
}

std::future<CommandResult> ShellTest::start(std::string_view name, nlohmann::json args) {
  // The promise is shared with the callback so it stays alive however late, and on whatever
  // thread, the command answers.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  dispatch_command(app_, name, std::move(args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
  return future;
}

PageAnswer ShellTest::finish(std::future<CommandResult>& answer) {
  while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) main_->run_pending();
  return page_answer(answer.get());
}

void ShellTest::pump_until(const std::function<bool()>& done) {
  while (!done()) {
    main_->run_pending();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// An ASSERT here returns only from this helper, so the calling test goes on after a failed save.
void ShellTest::store_credentials(const std::string& token, const std::string& company) {
  ASSERT_TRUE(env_.credentials->save_api_token(token).has_value());
  ASSERT_TRUE(env_.credentials->save_company_id(company).has_value());
}

void ShellTest::start_signed_in() {
  store_credentials();
  // Keeps an App the test built earlier, for example after changing env_.
  if (!app_) make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  ASSERT_TRUE(app_->state().logged_in.get());
}

std::vector<std::string> ShellTest::cloud_calls() const {
  std::vector<std::string> out;
  // Each entry reads like "POST /api/v1/auth/login", in the order the service received them.
  for (const RecordedRequest& r : cloud_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace corvane::testing
