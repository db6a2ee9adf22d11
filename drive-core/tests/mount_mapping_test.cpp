// The drive-mapping commands: UNC paths, the listing, mount folders, the
// mount log and the process runner.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto.hpp"
#include "fake_runner.hpp"
#include "mount/mapping.hpp"

namespace drive_core::mount {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(UncPath, FromServerUrl) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string url;
    std::string unc;
  };
  const Case cases[] = {
      {"http://127.0.0.1:17817/drive/" + token, "\\\\127.0.0.1@17817\\drive\\" + token},
      {"http://127.0.0.1/drive/" + token, "\\\\127.0.0.1\\drive\\" + token},
      {"https://http://host:1", "\\\\host@1\\"},
      {"http://host:/a/b", "\\\\host\\a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(unc_path(c.url), c.unc) << c.url;
  // And back: a mapping's UNC path names its server.
  for (const Case& c : {cases[0], cases[1]}) EXPECT_EQ(server_url_of_unc(c.unc), c.url) << c.unc;
  EXPECT_EQ(server_url_of_unc("\\\\host"), "http://host");
  for (std::string not_unc : {"R:", "\\host\\a", "\\\\\\a", "\\\\@1\\a", ""}) {
    EXPECT_EQ(server_url_of_unc(not_unc), std::nullopt) << not_unc;
  }
}

TEST(Listing, ShowsTheMountPoint) {
  const std::string listing =
      "New connections will not be remembered.\r\n\r\n"
      "Status       Local     Remote                    Network\r\n"
      "-------------------------------------------------------------------------------\r\n"
      "OK           R:        \\\\127.0.0.1@17817\\drive\\abc\r\n"
      "                                                Web Client Network\r\n"
      "The command completed successfully.\r\n";
  struct Case {
    std::string listing;
    std::string mount_point;
    bool shown;
  };
  const Case cases[] = {
      {listing, "R:", true},       {listing, "r:", false}, {listing, "R:\\", true}, {listing, "S:", false},
      {"R: \\\\x\\y", "R:", true}, {"  R:x", "R:", true},  {"OKR:", "R:", false},   {"", "R:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(listing_shows(c.listing, c.mount_point), c.shown) << c.mount_point;
}

TEST(Listing, NamesTheUncPathOfTheMountPoint) {
  const std::string listing =
      "Status       Local     Remote                    Network\r\n"
      "OK           R:        \\\\127.0.0.1@17817\\drive\\abc\r\n"
      "Unavailable  S:        \\\\127.0.0.1@1\\drive\\x   \r\n"
      "OK           /home/a b/Drive \\\\127.0.0.1@2\\drive\\y\n"
      "                                                Web Client Network\r\n";
  struct Case {
    std::string mount_point;
    std::optional<std::string> unc;
  };
  const Case cases[] = {
      {"R:", "\\\\127.0.0.1@17817\\drive\\abc"},
      {"R:\\", "\\\\127.0.0.1@17817\\drive\\abc"},
      {"S:", "\\\\127.0.0.1@1\\drive\\x"},
      {"/home/a b/Drive", "\\\\127.0.0.1@2\\drive\\y"},
      {"T:", std::nullopt},
      {"Local", std::nullopt},  // a line without a UNC path
  };
  for (const Case& c : cases) EXPECT_EQ(listed_unc(listing, c.mount_point), c.unc) << c.mount_point;

  for (std::string letter : {"R:", " R: ", "R:\\\\", "z:"}) EXPECT_TRUE(is_drive_letter(letter)) << letter;
  for (std::string other : {"R", "RR:", "/mnt/R:", "1:", ""}) EXPECT_FALSE(is_drive_letter(other)) << other;
}

TEST(MappingCommands, ExactArgumentsAndErrors) {
  testing::FakeRunner runner;
  runner.map_failures = 1;
  const LoopbackServer server{17817, "tok"};
  auto failed = map_drive(runner, server, "R:");
  ASSERT_FALSE(failed.has_value());
  // Empty output and one error line: the detail has no leading blank.
  // The text is logged and shown: the token never stands in it.
  EXPECT_EQ(failed.error().message(),
            "net use R: \\\\127.0.0.1@17817\\drive\\*** failed: System error 67 has occurred.");
  ASSERT_TRUE(map_drive(runner, server, "R:\\").has_value());
  // The UNC path holds the mount token: it travels on standard input, and
  // no argument of any command carries it.
  EXPECT_THAT(runner.calls(), ElementsAre("net start WebClient", "net use R: - /persistent:no", "net start WebClient",
                                          "net use R:\\ - /persistent:no"));
  EXPECT_THAT(runner.inputs(),
              ElementsAre("", "\\\\127.0.0.1@17817\\drive\\tok\n", "", "\\\\127.0.0.1@17817\\drive\\tok\n"));

  // "net" may echo the address it was given: the token is hidden there too.
  testing::FakeRunner echoing;
  echoing.map_failures = 1;
  echoing.map_failure_output = "  \\\\127.0.0.1@17817\\drive\\tok\r\n";
  echoing.map_failure_error = "The network name cannot be found (tok, tok).\r\n";
  auto echoed = map_drive(echoing, server, "R:");
  ASSERT_FALSE(echoed.has_value());
  EXPECT_EQ(echoed.error().message(),
            "net use R: \\\\127.0.0.1@17817\\drive\\*** failed: \\\\127.0.0.1@17817\\drive\\*** "
            "The network name cannot be found (***, ***).");

  // Nothing listed (or "net use" failing): unmapping runs nothing else.
  testing::FakeRunner unlisted;
  unlisted.listing_exit = 2;
  unlisted.listing = "OK R: x";
  EXPECT_TRUE(unmap_drive(unlisted, "R:").has_value());
  EXPECT_THAT(unlisted.calls(), ElementsAre("net use"));

  testing::FakeRunner listed;
  listed.listing = "OK           R:        \\\\127.0.0.1@1\\drive\\t";
  listed.delete_exit = 2;
  auto refused = unmap_drive(listed, "R:");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "net use /delete failed: The network connection could not be found.\r\n");
  EXPECT_THAT(listed.calls(), ElementsAre("net use", "net use R: /delete /y"));

  clear_loopback_credentials(listed);
  EXPECT_EQ(listed.calls().back(), "cmdkey /delete:127.0.0.1");
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mount-test-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

using EnsureMountDir = TempFolder;

TEST_F(EnsureMountDir, DriveLettersFoldersAndFiles) {
  for (std::string letter : {"R:", " R: ", "R:\\\\", "z:"}) {
    EXPECT_TRUE(ensure_mount_dir(letter).has_value()) << letter;
  }
  const fs::path nested = dir_ / "a" / "Drive";
  ASSERT_TRUE(ensure_mount_dir(nested.string()).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ensure_mount_dir(nested.string()).has_value());

  std::ofstream(dir_ / "file") << "x";
  auto not_folder = ensure_mount_dir((dir_ / "file").string());
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error().message(), "mount path exists but is not a directory: " + (dir_ / "file").string());

  auto under_file = ensure_mount_dir((dir_ / "file" / "sub" / "Drive").string());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_THAT(under_file.error().message(),
              HasSubstr("failed to create mount parent " + (dir_ / "file" / "sub").string()));
}

using MountLog = TempFolder;

TEST_F(MountLog, LinesAreStampedAndAppended) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 14;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  when.tm_isdst = -1;
  auto point = std::chrono::system_clock::from_time_t(std::mktime(&when)) + std::chrono::milliseconds(42);
  EXPECT_EQ(mount_log_line(point, "MOUNTED ok at R:"), "[2026-12-14 09:05:07.042] MOUNTED ok at R:\n");
  EXPECT_EQ(mount_log_line(point, "two\nlines"), "[2026-12-14 09:05:07.042] two\nlines\n");

  Paths paths = Paths::under(dir_);
  append_mount_log(paths, "first");
  append_mount_log(paths, "second");
  std::ifstream in(paths.data_dir() / "mount.log");
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_THAT(a, ::testing::EndsWith("] first"));
  EXPECT_THAT(b, ::testing::EndsWith("] second"));

  paths.home.reset();
  append_mount_log(paths, "nowhere");  // no home folder: nothing written, nothing thrown
  EXPECT_FALSE(fs::exists(".zellow/mount.log"));
}

TEST(SpawnProcessRunner, ArgumentsOutputAndErrors) {
  SpawnProcessRunner runner({});
  // Arguments reach the program as they are, never through a shell.
  auto echoed = runner.run("printf", {"%s|%s", "a b", "$(touch /tmp/never-made);"});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->standard_output, "a b|$(touch /tmp/never-made);");
  EXPECT_EQ(echoed->exit_code, 0);

  // Standard input is empty: a reader ends at once.
  auto cat = runner.run("cat", {});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->standard_output, "");
  // Or it is the given text, then its end; more than a pipe holds while
  // the child writes as much back.
  const std::string big(300000, 'x');
  for (const std::string& input : {std::string("secret line\n"), big}) {
    auto copied = runner.run("cat", {}, input);
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->standard_output, input);
  }
  // A child that never reads its input neither stalls nor signals us.
  auto deaf = runner.run("true", {}, big);
  ASSERT_TRUE(deaf.has_value());
  EXPECT_EQ(deaf->exit_code, 0);

  auto failing = runner.run("ls", {"/definitely/not/here"});
  ASSERT_TRUE(failing.has_value());
  EXPECT_NE(failing->exit_code, 0);
  EXPECT_THAT(failing->standard_error, HasSubstr("/definitely/not/here"));

  // Much output on both streams at once does not stall the child.
  auto loud =
      runner.run("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2"});
  ASSERT_TRUE(loud.has_value());
  EXPECT_EQ(loud->standard_output.size(), 300000u);
  EXPECT_EQ(loud->standard_error.size(), 300000u);

  auto invalid = runner.run("printf", {"\xff"});
  EXPECT_EQ(invalid->standard_output, "\xEF\xBF\xBD");

  auto missing = runner.run("no-such-program-here", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

// A descriptor some library opened without close-on-exec must not reach the
// child: a child that hangs would keep it (a listening socket, a file) open.
TEST(SpawnProcessRunner, ChildGetsNoOtherDescriptor) {
  const int inheritable_file = ::open("/dev/null", O_RDONLY);
  const int inheritable_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable_file, 0);
  ASSERT_GE(inheritable_socket, 0);
  SpawnProcessRunner runner({});
  // The shell names those of the two it has open.
  auto listed = runner.run("sh", {"-c", "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true", "sh",
                                  std::to_string(inheritable_file), std::to_string(inheritable_socket)});
  ::close(inheritable_file);
  ::close(inheritable_socket);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->standard_output, "");
}

TEST_F(TempFolder, PreferredFolderComesBeforePath) {
  std::ofstream(dir_ / "net") << "#!/bin/sh\necho mine\n";
  fs::permissions(dir_ / "net", fs::perms::owner_all);
  SpawnProcessRunner runner({dir_});
  auto ran = runner.run("net", {});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->standard_output, "mine\n");
}

}  // namespace
}  // namespace drive_core::mount
