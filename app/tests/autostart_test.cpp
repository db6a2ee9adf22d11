/*
 * Tests the start-at-login desktop entry: how the program path is quoted for the Exec line,
 * writing and removing the entry file, refusing a path that cannot be written into an entry, and
 * where the entry goes according to XDG_CONFIG_HOME. Each fixture test works in its own temporary
 * folder, which TearDown removes.
 */
#include "autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps runs apart; the folder is not created here, so enable() must create
    // the missing autostart folder itself.
    dir_ = fs::temp_directory_path() / ("corvane-autostart-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(AutoStartExec, ArgumentsAreQuotedByTheDesktopEntryRules) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A path is quoted only when it holds a character that needs it, and '%' doubles even unquoted.
  // Inside quotes a double quote, '$' or backslash gets a backslash, which the entry's string
  // escaping then doubles: a double quote in the path becomes two backslashes and the quote. An
  // empty path becomes a pair of quotes.
  const Case cases[] = {
      {"/opt/corvane/bin/corvane-drive", "/opt/corvane/bin/corvane-drive"},
      {"/home/ann/My Apps/corvane-drive", "\"/home/ann/My Apps/corvane-drive\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/x", "/opt/100%%/x"},
      {"/opt/it's", "\"/opt/it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

TEST_F(AutoStartTest, EnableWritesTheEntryDisableRemovesIt) {
  const fs::path entry = dir_ / "autostart" / "com.zellow.drive.desktop";
  AutoStart autostart(entry, "/opt/Corvane Drive/corvane-drive");
  ASSERT_EQ(autostart.is_enabled(), false);
  // disable() reports success when there is no entry to remove.
  ASSERT_TRUE(autostart.disable()) << "removing a missing entry succeeds";

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(read_all(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane Drive\n"
            "Exec=\"/opt/Corvane Drive/corvane-drive\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable()) << "enabling twice replaces the entry";
  // Exactly one file in the folder after two enables: the second replaces the entry and leaves
  // nothing else behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left behind";

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutoStartTest, APathAnEntryCannotCarryIsRefusedAndWritesNothing) {
  const fs::path entry = dir_ / "autostart" / "com.zellow.drive.desktop";
  // A newline would start a new key line in the entry, so enable() fails and no file appears.
  AutoStart autostart(entry, "/opt/evil\nExec=/bin/sh");
  auto result = autostart.enable();
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutoStartTest, AnUnwritableFolderIsAnError) {
  fs::create_directories(dir_);
  // A regular file where the folder should be makes folder creation fail. value_or(true) turns an
  // error from is_enabled() into a test failure, so it must succeed and report false.
  std::ofstream(dir_ / "autostart") << "a file where the folder should be";
  AutoStart autostart(dir_ / "autostart" / "com.zellow.drive.desktop", "/usr/bin/corvane-drive");
  EXPECT_FALSE(autostart.enable());
  EXPECT_FALSE(autostart.is_enabled().value_or(true));
}

// setenv changes the whole test process's environment and is not restored afterwards. A relative
// XDG_CONFIG_HOME is ignored and the location falls back to HOME's .config folder.
TEST(AutoStartLocation, FollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
  EXPECT_EQ(AutoStart::for_current_user("com.zellow.drive", "Corvane Drive").entry_file(),
            fs::path("/tmp/xdg-config/autostart/com.zellow.drive.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(AutoStart::for_current_user("com.zellow.drive", "Corvane Drive").entry_file(),
            fs::path("/home/ann/.config/autostart/com.zellow.drive.desktop"));
}

}  // namespace
}  // namespace corvane
