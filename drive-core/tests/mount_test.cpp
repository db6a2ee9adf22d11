// Mounting and unmounting: a real server thread over the real engine, the
// mapping commands answered by a scripted runner, pauses recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "fake_backend.hpp"
#include "fake_runner.hpp"
#include "log.hpp"
#include "mount/mount.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MountTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    env_.runner = runner_;
    env_.paths = Paths::under(root_);
    std::filesystem::create_directories(env_.paths.temp);
    env_.sleeper = [this](std::chrono::seconds pause, std::stop_token stop) {
      mount_pauses_.push_back(pause.count());
      return !stop.stop_requested();
    };
    env_.ready_timeout = std::chrono::seconds(10);
    env_.attempt_timeout = std::chrono::seconds(10);
  }

  // The texts of the mount log, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::ifstream in(env_.paths.data_dir() / "mount.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      auto end = line.find("] ");
      lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return lines;
  }
  int count_calls(std::string_view prefix) const {
    int n = 0;
    for (const auto& call : runner_->calls()) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // A port that was free a moment ago.
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  // 0 when a connection to the port is accepted, else the error.
  static int connect_error(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    ::close(fd);
    return result;
  }
  // Whether a listener can take the port, as the server's would.
  static bool binds(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  }
  static bool port_answers(std::uint16_t port) {
    try {
      return exchange(port, "OPTIONS / HTTP/1.1\r\n\r\n").status == 200;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  mount::MountEnvironment env_;
  std::vector<std::int64_t> mount_pauses_;
};

TEST_F(MountTest, RetriesThenMountsAndUnmounts) {
  runner_->map_failures = 1;
  LogCapture logs;
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  const std::uint16_t port = *handle->port();
  EXPECT_TRUE(port_answers(port));
  EXPECT_THAT(mount_pauses_, ElementsAre(1));

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "mount_webdav start: mount_point=R: port=0");
  EXPECT_EQ(lines[1], fmt::format("WebDAV server bound and ready on 127.0.0.1:{}", port));
  EXPECT_THAT(lines[2], HasSubstr("net use attempt 1/16: net use R: \\\\127.0.0.1@"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("failed: System error 67 has occurred."));
  EXPECT_EQ(lines[3], "net use attempt 2/16: OK");
  EXPECT_EQ(lines[4], "MOUNTED ok at R:");
  int warnings = 0;
  for (const auto& e : logs.events()) {
    if (e.target == "drive_core::vfs::mount" && e.level == spdlog::level::warn) {
      ++warnings;
      EXPECT_THAT(e.text, ::testing::StartsWith("mount attempt 1/16 failed: net use R: "));
    }
  }
  EXPECT_EQ(warnings, 1);
  // The failed attempt's text is logged: the mount token is in none of it.
  std::string unc;
  for (const auto& input : runner_->inputs())
    if (!input.empty()) unc = input;
  const std::string token = unc.substr(unc.find_last_of('\\') + 1, 32);
  ASSERT_EQ(token.size(), 32u);
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(token)));
  for (const auto& e : logs.events()) EXPECT_THAT(e.text, Not(HasSubstr(token)));
  // The credential is cleared before the first attempt.
  EXPECT_EQ(runner_->calls()[1], "cmdkey /delete:127.0.0.1");

  runner_->listing = "OK           R:        \\\\127.0.0.1@" + std::to_string(port) + "\\drive\\x";
  ASSERT_TRUE(mount::unmount_webdav(std::move(*handle), env_).has_value());
  EXPECT_FALSE(port_answers(port));
  EXPECT_EQ(count_calls("net use R: /delete /y"), 1);
  EXPECT_EQ(runner_->calls().back(), "cmdkey /delete:127.0.0.1");
}

TEST_F(MountTest, SixteenFailuresBackOffAndStopTheServer) {
  runner_->map_failures = 100;
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_FALSE(handle.has_value());
  EXPECT_THAT(handle.error().message(), ::testing::EndsWith("failed: System error 67 has occurred."));
  EXPECT_THAT(mount_pauses_, ElementsAre(1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7));
  EXPECT_EQ(count_calls("net use R: - "), 16);
  EXPECT_EQ(count_calls("cmdkey"), 2);
  EXPECT_EQ(runner_->calls().back(), "cmdkey /delete:127.0.0.1");
  auto lines = log_lines();
  EXPECT_THAT(lines.back(), ::testing::StartsWith("attach (net use) ultimately FAILED: net use R: "));
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("net use attempt"); }),
      16);
}

TEST_F(MountTest, HungAttemptEndsTheMount) {
  runner_->hang_map = true;
  env_.attempt_timeout = std::chrono::milliseconds(200);
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "mount timed out after 30 seconds");
  EXPECT_TRUE(handle.error().has(ErrorKind::Timeout));
  EXPECT_EQ(count_calls("net use R: - "), 1);
  EXPECT_TRUE(mount_pauses_.empty());
  EXPECT_EQ(log_lines().back(), "attach (net use) ultimately FAILED: mount timed out after 30 seconds");
  runner_->release();
}

TEST_F(MountTest, BusyPortFailsBeforeAnyAttempt) {
  auto other = std::make_unique<WebdavServer>(std::make_shared<FakeBackend>());
  const std::uint16_t port = other->port();
  auto handle = mount::start_webdav_mount(engine_, "R:", port, env_);
  ASSERT_FALSE(handle.has_value());
  EXPECT_THAT(handle.error().message(),
              ::testing::StartsWith(fmt::format("local WebDAV server could not start on 127.0.0.1:{}: ", port)));
  EXPECT_EQ(count_calls("net use R: - "), 0);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith(fmt::format("server bind FAILED on 127.0.0.1:{}: ", port)));
}

TEST_F(MountTest, StaleMappingIsRemovedFirstAndDroppedHandleOnlyStopsTheServer) {
  runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\old";
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_TRUE(handle.has_value());
  auto lines = log_lines();
  EXPECT_EQ(lines[1], "found stale mapping at mount point \u2014 detaching");
  EXPECT_EQ(runner_->calls()[1], "net use");
  EXPECT_EQ(runner_->calls()[2], "net use R: /delete /y");

  const std::uint16_t port = *handle->port();
  const auto calls_before = runner_->calls().size();
  { auto dropped = std::move(*handle); }
  for (int i = 0; i < 100 && port_answers(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(port_answers(port));
  EXPECT_EQ(runner_->calls().size(), calls_before);  // no unmapping
}

// A dropped handle has ended its server when the drop returns: nothing of
// it runs on while the process goes on to exit, not even file work that was
// under way (here a download the service holds back until after the drop
// began).
TEST_F(MountTest, DroppedHandleWaitsForTheServerThread) {
  const auto file = node("big.bin", "file", {{"size", 5}, {"etag", "e1"}});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(file)});
  cloud_.on("GET", content_url(file),
            Reply{.body = "12345", .content_type = "application/octet-stream", .stall_after = 2});
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  const std::uint16_t port = *handle->port();
  // The mount's prefix, from the UNC path of its "net use".
  const std::string unc = runner_->inputs().back();
  const auto drive = unc.find("\\drive\\");
  ASSERT_NE(drive, std::string::npos) << unc;
  const std::string token = unc.substr(drive + 7, 32);

  std::thread client([port, token] {
    try {
      testing::exchange(port, "GET /drive/" + token + "/big.bin HTTP/1.1\r\n\r\n");
    } catch (const std::runtime_error&) {
    }
  });
  auto downloading = [this] {
    for (const auto& r : cloud_.requests()) {
      if (r.path.ends_with("/content")) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !downloading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(downloading());

  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cloud_.release_stalled();
  });
  { auto dropped = std::move(*handle); }
  // The server's thread and its blocking work are over: the engine is held
  // by this test alone again.
  EXPECT_EQ(engine_.use_count(), 1);
  release.join();
  client.join();
}

TEST_F(MountTest, FolderMountPointIsCreatedBeforeTheFirstAttempt) {
  const auto folder = root_ / "mnt" / "Corvane";
  // What the folder was when the first "net use {folder} {UNC}" started.
  std::atomic<int> at_first_map{-1};  // -1: no attempt yet; 0: missing; 1: a folder
  runner_->on_call = [&](const std::string& line) {
    if (!line.starts_with("net use " + folder.string() + " ")) return;
    int none = -1;
    at_first_map.compare_exchange_strong(none, std::filesystem::is_directory(folder) ? 1 : 0);
  };
  auto handle = mount::start_webdav_mount(engine_, folder.string(), 0, env_);
  ASSERT_TRUE(handle.has_value());
  for (int i = 0; i < 1000 && at_first_map.load() == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(at_first_map.load(), 1) << "-1: no attempt was made; 0: the folder was missing at the first attempt";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// The server a mount starts answers above the drive as the platform's
// WebDAV client needs: GVfs (Hidden) would otherwise mount the server root.
TEST_F(MountTest, TheMountsServerAnswersAboveTheDriveAsTheEnvironmentSays) {
  struct Case {
    webdav::FoldersAboveMount above;
    int root_status;
  };
  for (const Case c : {Case{webdav::FoldersAboveMount::Listed, 207}, Case{webdav::FoldersAboveMount::Hidden, 404}}) {
    SCOPED_TRACE(c.root_status);
    env_.folders_above_mount = c.above;
    auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
    ASSERT_TRUE(handle.has_value()) << handle.error().chain();
    const std::uint16_t port = *handle->port();
    EXPECT_EQ(exchange(port, "PROPFIND / HTTP/1.1\r\nDepth: 0\r\n\r\n").status, c.root_status);
    EXPECT_EQ(exchange(port, "PROPFIND /drive HTTP/1.1\r\nDepth: 0\r\n\r\n").status, c.root_status);
  }
  EXPECT_EQ(mount::MountEnvironment{}.folders_above_mount, webdav::FoldersAboveMount::Hidden)
      << "GVfs maps the drive here";
}

// Stopping a mount (the program is ending) leaves nothing behind: a map
// attempt under way is waited for and what it mapped is removed again, a
// pause ends at once, and the server is stopped.
TEST_F(MountTest, AStopDuringAnAttemptWaitsForItAndUnmapsWhatItMapped) {
  std::stop_source stop;
  runner_->on_call = [&](const std::string& line) {
    if (!line.starts_with("net use R: - ")) return;
    stop.request_stop();  // while "net use" runs; it then maps the drive
    runner_->listing = "OK           R:        \\\\127.0.0.1@1\\drive\\x";
  };
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_, stop.get_token());
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "mount cancelled");
  EXPECT_TRUE(handle.error().has(ErrorKind::Cancelled));
  EXPECT_EQ(count_calls("net use R: - "), 1);
  EXPECT_EQ(count_calls("net use R: /delete /y"), 1);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "net use attempt 1/16: OK");
  EXPECT_EQ(lines[lines.size() - 2], "MOUNTED ok at R:");
  EXPECT_EQ(lines.back(), "mount cancelled after it was made \u2014 unmounting");
  // The server went with it.
  const std::string ready = lines[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(ready.rfind(':') + 1)));
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
}

TEST_F(MountTest, AStopDuringAPauseEndsTheMountWithoutAnotherAttempt) {
  std::stop_source stop;
  runner_->map_failures = 100;
  env_.sleeper = [&](std::chrono::seconds pause, std::stop_token token) {
    mount_pauses_.push_back(pause.count());
    stop.request_stop();
    return !token.stop_requested();
  };
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_, stop.get_token());
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(handle.error().has(ErrorKind::Cancelled));
  EXPECT_THAT(mount_pauses_, ElementsAre(1));
  EXPECT_EQ(count_calls("net use R: - "), 1);
  EXPECT_EQ(count_calls("net use R: /delete"), 0);
  EXPECT_EQ(log_lines().back(), "attach (net use) cancelled");

  // A mount stopped before it began does nothing at all.
  const auto calls = runner_->calls().size();
  const auto lines = log_lines().size();
  auto again = mount::start_webdav_mount(engine_, "R:", 0, env_, stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().has(ErrorKind::Cancelled));
  EXPECT_EQ(runner_->calls().size(), calls);
  EXPECT_EQ(log_lines().size(), lines);
}

// A "net use" that outlives the grace is left to finish: its listing would
// wait for it, so nothing is unmapped, and the mount ends anyway.
TEST_F(MountTest, AStoppedMountLeavesAnAttemptThatOutlivesTheGrace) {
  std::stop_source stop;
  runner_->hang_map = true;
  runner_->on_call = [&](const std::string& line) {
    if (line.starts_with("net use R: - ")) stop.request_stop();
  };
  env_.stop_grace = std::chrono::milliseconds(50);
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_, stop.get_token());
  ASSERT_FALSE(handle.has_value());
  EXPECT_TRUE(handle.error().has(ErrorKind::Cancelled));
  EXPECT_EQ(count_calls("net use"), 2);  // the stale-mapping check and the hung attempt
  EXPECT_EQ(count_calls("net use R: /delete"), 0);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "mount cancelled while net use still runs; it is left to finish");
  EXPECT_EQ(lines.back(), "attach (net use) cancelled");
  runner_->release();
}

// The same mount through real child processes: scripted "net" and "cmdkey"
// programs first on PATH.
class MountWithCommands : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    state_ = root_ / "net-state";
    std::filesystem::create_directories(state_);
    setenv("FAKE_NET_STATE", state_.c_str(), 1);
    old_path_ = std::getenv("PATH");
    setenv("PATH", (std::string(DRIVE_TEST_FIXTURES) + "/fake-commands:" + old_path_).c_str(), 1);
    env_.runner = std::make_shared<mount::SpawnProcessRunner>(std::vector<std::filesystem::path>{});
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    MountTest::TearDown();
  }
  std::vector<std::string> command_calls() const {
    std::ifstream in(state_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path state_;
  std::string old_path_;
};

TEST_F(MountWithCommands, RetriesMountsAndUnmountsThroughTheCommands) {
  std::ofstream(state_ / "map_failures") << "2";
  auto handle = mount::start_webdav_mount(engine_, "R:", 0, env_);
  ASSERT_TRUE(handle.has_value()) << handle.error().chain();
  const std::uint16_t port = *handle->port();
  EXPECT_THAT(mount_pauses_, ElementsAre(1, 2));
  auto calls = command_calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "net use");
  EXPECT_EQ(calls[1], "cmdkey /delete:127.0.0.1");
  // The UNC path reaches the program whole on its standard input,
  // backslashes intact; its arguments hold no token.
  EXPECT_EQ(calls.back(), "net use R: - /persistent:no");
  std::string unc;
  std::getline(std::ifstream(state_ / "unc"), unc);
  EXPECT_THAT(unc, ::testing::MatchesRegex(fmt::format(R"(\\\\127\.0\.0\.1@{}\\drive\\[0-9a-f]{{32}})", port)));
  EXPECT_TRUE(port_answers(port));

  ASSERT_TRUE(mount::unmount_webdav(std::move(*handle), env_).has_value());
  EXPECT_FALSE(port_answers(port));
  EXPECT_FALSE(std::filesystem::exists(state_ / "mapped"));
  calls = command_calls();
  EXPECT_EQ(calls[calls.size() - 2], "net use R: /delete /y");
  EXPECT_EQ(calls.back(), "cmdkey /delete:127.0.0.1");
}

// The hung "net" is still running when the mount gives up; it must not hold
// the server's port: the port refuses connections and binds again.
TEST_F(MountWithCommands, HungCommandEndsTheMountAndFreesThePort) {
  const std::uint16_t port = free_port();
  std::ofstream(state_ / "hang") << "";
  env_.attempt_timeout = std::chrono::milliseconds(300);
  auto handle = mount::start_webdav_mount(engine_, "R:", port, env_);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().message(), "mount timed out after 30 seconds");
  EXPECT_EQ(connect_error(port), ECONNREFUSED);
  EXPECT_TRUE(binds(port));
  std::filesystem::remove(state_ / "hang");  // lets the left-behind attempt finish
}

}  // namespace
}  // namespace drive_core::testing
