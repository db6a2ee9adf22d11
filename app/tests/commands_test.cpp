// The command table as the page meets it: names, where commands run, and
// refused arguments that change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell_fixture.hpp"

namespace corvane::testing {
namespace {

using ::testing::ElementsAreArray;

// Each test gets a fresh app whose in-memory settings are loaded from the settings file, so the
// saved and in-memory settings start out equal.
class Commands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    make_app();
    app_->state().config.set(drive_core::AppConfig::load(env_.paths));
  }
};

// ElementsAreArray checks both count and order, so names() must yield exactly these names in this
// sorted order; adding or renaming a command means updating this list.
TEST_F(Commands, ThePageHasTheTwentyThreeCommands) {
  const std::vector<std::string> expected = {
      "check_for_update", "get_state",      "hide_window",   "install_update", "list_drive_folders", "login",
      "logout",           "mount_drive",    "open_mount",    "pair_poll",      "pair_start",         "pin_folder",
      "set_auto_mount",   "set_auto_start", "set_lt3raptor", "set_slabsmith",  "set_taglio",         "sync_now",
      "test_lt3raptor",   "test_slabsmith", "test_taglio",   "unmount_drive",  "unpin_folder"};
  EXPECT_THAT(app_->commands().names(), ElementsAreArray(expected));
}

TEST_F(Commands, UnknownNamesRunNothing) {
  // Near misses (empty, other letter case, camel case, trailing space) must all be unknown: names
  // match exactly, without trimming or case folding.
  for (const char* name : {"", "get_State", "getState", "quit", "get_state "}) {
    auto answer = invoke(name);
    ASSERT_FALSE(answer.has_value()) << name;
    EXPECT_EQ(answer.error(), "unknown command " + std::string(name));
  }
  EXPECT_TRUE(platform_->calls().empty());
}

TEST_F(Commands, RefusedArgumentsNameTheArgumentAndChangeNothing) {
  const auto before = saved_settings();
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  // A null argument counts as missing, a wrong type is named with the type expected, key case
  // matters, arguments given as an array count as missing, and companyId and path also accept
  // null.
  const std::vector<Case> cases = {
      {"set_auto_mount", nlohmann::json::object(), "command set_auto_mount: missing argument `enabled`"},
      {"set_auto_mount", {{"enabled", "true"}}, "command set_auto_mount: argument `enabled` must be a boolean"},
      {"set_auto_mount", {{"enabled", 1}}, "command set_auto_mount: argument `enabled` must be a boolean"},
      {"set_auto_mount", {{"enabled", nullptr}}, "command set_auto_mount: missing argument `enabled`"},
      {"set_slabsmith", {{"enabled", true}, {"connection", "x"}}, "command set_slabsmith: missing argument `storage`"},
      {"set_slabsmith",
       {{"enabled", true}, {"connection", 5}, {"storage", ""}},
       "command set_slabsmith: argument `connection` must be a string"},
      {"set_taglio", {{"connection", ""}}, "command set_taglio: missing argument `enabled`"},
      {"set_auto_start", {{"Enabled", true}}, "command set_auto_start: missing argument `enabled`"},
      {"login", {{"apiUrl", "x"}, {"email", "a@b"}}, "command login: missing argument `password`"},
      {"login",
       {{"apiUrl", "x"}, {"email", "a@b"}, {"password", "p"}, {"companyId", 7}},
       "command login: argument `companyId` must be a string or null"},
      {"pair_poll", {{"apiUrl", official_url()}}, "command pair_poll: missing argument `deviceCode`"},
      {"pin_folder", {{"path", nullptr}}, "command pin_folder: missing argument `path`"},
      {"list_drive_folders", nlohmann::json::object(), "command list_drive_folders: missing argument `path`"},
      {"list_drive_folders", {{"path", 3}}, "command list_drive_folders: argument `path` must be a string or null"},
      {"set_lt3raptor", nlohmann::json::array({true}), "command set_lt3raptor: missing argument `enabled`"},
  };
  for (const Case& c : cases) {
    auto answer = invoke(c.command, c.args);
    ASSERT_FALSE(answer.has_value()) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error);
  }
  // Neither the saved file nor the in-memory settings changed, and no request or platform call was
  // made.
  EXPECT_EQ(saved_settings(), before);
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_TRUE(platform_->calls().empty());
}

TEST_F(Commands, MainThreadCommandsRunOnTheMainThreadAndTasksElsewhere) {
  // Invoked from another thread, a main-thread command waits for the main
  // thread; a task command answers without it.
  std::promise<CommandResult> hidden, listed;
  // The commands are dispatched from a thread other than the test's, which stands in as the main
  // thread.
  std::thread page([&] {
    dispatch_command(app_, "hide_window", nullptr, [&](CommandResult r) { hidden.set_value(std::move(r)); });
    dispatch_command(app_, "list_drive_folders", {{"path", nullptr}},
                     [&](CommandResult r) { listed.set_value(std::move(r)); });
  });
  page.join();
  // The task answers without the main thread; with no session it fails with "not logged in".
  auto listing = listed.get_future().get();
  EXPECT_EQ(listing.error().message(), "not logged in");
  auto hide = hidden.get_future();
  // A zero wait checks, without blocking, that hide_window has not answered while the main
  // thread's queue is still unrun.
  EXPECT_EQ(hide.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(platform_->calls().empty());
  // Running the queue on this thread runs hide_window; only then does the platform see its single
  // call.
  main_->run_pending();
  EXPECT_EQ(page_answer(hide.get()), PageAnswer(nullptr));
  EXPECT_EQ(platform_->calls(), std::vector<std::string>{"hide"});
}

}  // namespace
}  // namespace corvane::testing
