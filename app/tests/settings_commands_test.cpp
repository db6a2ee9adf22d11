// The settings commands, start at login, the window and the mount folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_fixture.hpp"

namespace corvane::testing {
namespace {

// Loads the settings file into the app's state before each test, so settings() and
// saved_settings() start out equal.
class SettingsCommands : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    make_app();
    app_->state().config.set(drive_core::AppConfig::load(env_.paths));
  }
};

TEST_F(SettingsCommands, ConnectorSettingsAreTrimmedDefaultedAndSaved) {
  struct Case {
    std::string connection, storage;
    std::string stored_connection, stored_storage;
  };
  const std::string slabsmith_default(drive_core::default_slabsmith_connection());
  ASSERT_EQ(slabsmith_default.size(), 100u);
  // The first row turns a connection of spaces and a tab into the default and trims the storage to
  // D:\Photos. The second shows that blank storage becomes empty rather than defaulted. The third
  // shows that trimming also removes the ideographic space U+3000.
  const std::vector<Case> cases = {
      {"   \t ", "  D:\\Photos  ", slabsmith_default, "D:\\Photos"},
      {"", "   ", slabsmith_default, ""},
      {" Server=x;Database=y \u3000", "", "Server=x;Database=y", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(invoke("set_slabsmith", {{"enabled", true}, {"connection", c.connection}, {"storage", c.storage}}),
              PageAnswer(nullptr));
    // Checks both the in-memory copy and the file written to disk for each case.
    for (const drive_core::AppConfig& config : {settings(), saved_settings()}) {
      EXPECT_TRUE(config.slabsmith_enabled);
      EXPECT_EQ(config.slabsmith_connection, c.stored_connection);
      EXPECT_EQ(config.slabsmith_storage, c.stored_storage);
    }
  }
  // An empty Taglio connection falls back to its own 98-character default.
  ASSERT_EQ(invoke("set_taglio", {{"enabled", true}, {"connection", ""}}), PageAnswer(nullptr));
  EXPECT_EQ(saved_settings().taglio_connection.size(), 98u);
  EXPECT_EQ(saved_settings().taglio_connection, drive_core::default_taglio_connection());
  EXPECT_TRUE(platform_->status_events().empty());  // settings commands do not publish
}

TEST_F(SettingsCommands, SwitchingAConnectorOffClearsItsStatusOnly) {
  // Gives all three connectors a status text, so it is visible which ones get cleared.
  for (auto* status :
       {&app_->state().slabsmith_status, &app_->state().taglio_status, &app_->state().lt3raptor_status}) {
    status->set("Last run 10:42: 3 slabs sent");
  }
  // On: the text stays until the connector's next run.
  ASSERT_EQ(invoke("set_taglio", {{"enabled", true}, {"connection", "c"}}), PageAnswer(nullptr));
  EXPECT_EQ(app_->state().taglio_status.get(), "Last run 10:42: 3 slabs sent");

  // Switching Slabsmith off empties its own status and leaves Taglio's text intact.
  ASSERT_EQ(invoke("set_slabsmith", {{"enabled", false}, {"connection", ""}, {"storage", ""}}), PageAnswer(nullptr));
  EXPECT_EQ(app_->state().slabsmith_status.get(), "");
  EXPECT_EQ(app_->state().taglio_status.get(), "Last run 10:42: 3 slabs sent");
  ASSERT_EQ(invoke("set_taglio", {{"enabled", false}, {"connection", ""}}), PageAnswer(nullptr));
  EXPECT_EQ(app_->state().taglio_status.get(), "");
  ASSERT_EQ(invoke("set_lt3raptor", {{"enabled", false}}), PageAnswer(nullptr));
  EXPECT_EQ(app_->state().lt3raptor_status.get(), "");
}

TEST_F(SettingsCommands, AFailedSaveAnswersItsTextAndKeepsTheValueInMemory) {
  // The settings folder is a file: nothing can be written below it.
  std::filesystem::remove_all(env_.paths.data_dir());
  drive_core::testing::write_file(env_.paths.data_dir(), "not a folder");
  auto answer = invoke("set_auto_mount", {{"enabled", true}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error(), ::testing::StartsWith("create config dir "));
  // get_state still reports auto_mount true even though the save failed.
  auto state = invoke("get_state");
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ((*state)["auto_mount"], true);
}

TEST_F(SettingsCommands, StartAtLoginLivesInThePlatform) {
  ASSERT_EQ(invoke("set_auto_start", {{"enabled", true}}), PageAnswer(nullptr));
  EXPECT_EQ((*invoke("get_state"))["auto_start"], true);
  // The file is unchanged, so the flag lives only in the platform.
  EXPECT_EQ(saved_settings(), settings());  // not a setting of the file
  platform_->fail_auto_start_change("registry refused");
  // The platform's error text becomes the command's answer, and the recorded flag stays on.
  EXPECT_EQ(invoke("set_auto_start", {{"enabled", false}}), PageAnswer(std::unexpected("registry refused")));
  EXPECT_EQ((*invoke("get_state"))["auto_start"], true);
}

TEST_F(SettingsCommands, OpenMountOpensTheMountPointMountedOrNot) {
  EXPECT_EQ(invoke("open_mount"), PageAnswer(nullptr));
  platform_->fail_open("no handler for R:");
  EXPECT_EQ(invoke("open_mount"), PageAnswer(std::unexpected("no handler for R:")));
  // Both attempts appear because the recording platform logs an open before applying the injected
  // failure.
  EXPECT_EQ(platform_->calls_starting("open "), (std::vector<std::string>{"open R:", "open R:"}));
}

}  // namespace
}  // namespace corvane::testing
