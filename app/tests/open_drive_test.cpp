// "Open folder" on the drive letter R:, end to end: the drive is mapped at
// R: by the program's own mount code over the "net" stand-in and a real,
// private GVfs (webdav_test_server --mount), and the desktop's opener is
// asked to open "R:". The drive's GVfs location holds its mount token,
// which must never stand on a command line:
// - with GVfs's FUSE daemon, the file browser gets the token-free link
//   $XDG_RUNTIME_DIR/corvane-drive/R:, and that link follows the mapping
//   through an unmount and a new mount;
// - without it, the location goes to the file manager's D-Bus interface
//   (org.freedesktop.FileManager1, played here by the test on the session
//   bus), and without a file manager there the opening is refused with a
//   text that says why.
// The desktop's default handler of folders and of dav: addresses is a
// script that writes down its arguments.
//
// Runs inside with-gvfs.sh: OpenDriveWithFuse.* as it is,
// OpenDriveWithoutFuse.* with WITH_GVFS_NO_FUSE=1 (app/tests/CMakeLists.txt).
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk_platform.hpp"
#include "session_peers.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_until(std::chrono::seconds bound, const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// webdav_test_server --seed --mount R: with the stand-ins: a drive of its
// own mapped at R: the way the program maps it; unmounted by stop().
class MappedServer {
 public:
  explicit MappedServer(const fs::path& log) {
    int to[2];
    int from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> argv = {WEBDAV_TEST_SERVER, "--seed", "--mount", "R:", "--tools", STANDINS_DIR};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = ::fdopen(from[0], "r");
    const std::string line = read_line();
    if (line.starts_with("MOUNTED R: ")) port = static_cast<std::uint16_t>(std::stoi(line.substr(11)));
  }
  ~MappedServer() { (void)stop(); }
  MappedServer(const MappedServer&) = delete;
  MappedServer& operator=(const MappedServer&) = delete;

  // Ends standard input, so the server unmounts; its answer line.
  std::string stop() {
    if (pid_ <= 0) return "";
    ::close(to_);
    const std::string line = read_line();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::fclose(from_);
    return line;
  }

  std::optional<std::uint16_t> port;

 private:
  std::string read_line() {
    char buffer[512];
    if (!from_ || !std::fgets(buffer, sizeof buffer, from_)) return "";
    std::string line = buffer;
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// The drive's GVfs location at R:, from the stand-in's listing
// ("\\127.0.0.1@{port}\drive\{token}"), and its token.
struct Location {
  std::string uri;
  std::string token;
};
std::optional<Location> mapped_location() {
  std::string listing;
  {
    FILE* net = ::popen("net use", "r");
    char buffer[512];
    while (net && std::fgets(buffer, sizeof buffer, net)) listing += buffer;
    if (net) ::pclose(net);
  }
  const auto start = listing.find("\\\\127.0.0.1@");
  if (start == std::string::npos) return std::nullopt;
  std::string unc = listing.substr(start + 2, listing.find_first_of(" \r\n", start) - start - 2);
  const std::string token = unc.substr(unc.rfind('\\') + 1);
  for (char& c : unc) c = c == '\\' ? '/' : c;
  return Location{"dav://" + unc.replace(unc.find('@'), 1, ":") + "/", token};
}

// The location's folder under GVfs's FUSE daemon, if it has one.
std::optional<fs::path> fuse_folder(const std::string& uri) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return std::nullopt;
  fs::path out(path);
  g_free(path);
  return out;
}

constexpr const char* kFileManagerXml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders">
      <arg name="URIs" type="as" direction="in"/>
      <arg name="StartupId" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

// A desktop's file manager as the session bus knows it:
// org.freedesktop.FileManager1; it remembers the folders it was asked to
// show.
class FileManagerOnTheBus {
 public:
  bool owned() { return peer_.owned(); }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  GVariant* on_call(const std::string& method, GVariant* parameters) {
    if (method != "ShowFolders") return nullptr;
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    std::lock_guard lock(mutex_);
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      GVariant* uri = g_variant_get_child_value(uris, i);
      shown_.emplace_back(g_variant_get_string(uri, nullptr));
      g_variant_unref(uri);
    }
    g_variant_unref(uris);
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<std::string> shown_;
  // Last: its thread calls the members above.
  BusPeer peer_{"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml,
                [this](GDBusConnection*, const std::string&, const std::string& method, GVariant* parameters) {
                  return on_call(method, parameters);
                }};
};

class OpenDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("WITH_GVFS_DIR");
    ASSERT_NE(root, nullptr) << "run inside with-gvfs.sh";
    work_ = fs::path(root) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    // "net" is looked for beside this program, then on PATH.
    setenv("PATH", (std::string(STANDINS_DIR) + ":" + std::getenv("PATH")).c_str(), 1);
    // The desktop's default handler of folders and dav: addresses.
    opened_ = work_ / "opened.log";
    register_default_handler(work_,
                             "printf '%s\\n' \"$@\" > '" + opened_.string() + ".part'\n" + "mv '" + opened_.string() +
                                 ".part' '" + opened_.string() + "'\n",
                             "%U", {"inode/directory", "x-scheme-handler/dav"});
  }

  fs::path link() const { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "corvane-drive" / "R:"; }

  fs::path work_;
  fs::path opened_;
};

using OpenDriveWithFuse = OpenDrive;
using OpenDriveWithoutFuse = OpenDrive;

// The file browser gets the link, which lists the drive; the link follows
// the mapping: gone with the unmount, pointing at the new drive after the
// next mount, without another "Open folder".
TEST_F(OpenDriveWithFuse, TheBrowserGetsALinkThatFollowsTheMapping) {
  auto first = std::make_unique<MappedServer>(work_ / "first.log");
  ASSERT_TRUE(first->port) << read_all(work_ / "first.log");
  const auto location = mapped_location();
  ASSERT_TRUE(location) << "R: is not listed";
  ASSERT_TRUE(fuse_folder(location->uri)) << "GVfs's FUSE daemon does not show the drive";

  ASSERT_TRUE(open_with_default_handler("R:").has_value());
  ASSERT_TRUE(wait_until(30s, [&] { return fs::exists(opened_); })) << "the file browser was not started";
  const std::string opened = read_all(opened_);
  EXPECT_EQ(opened.find(location->token), std::string::npos) << opened;
  // The handler takes URIs, but GIO hands a local file over as its path.
  GFile* given = g_file_new_for_commandline_arg(opened.substr(0, opened.find('\n')).c_str());
  char* path = g_file_get_path(given);
  g_object_unref(given);
  ASSERT_NE(path, nullptr) << opened;
  EXPECT_EQ(fs::path(path), link());
  g_free(path);
  EXPECT_TRUE(fs::exists(link() / "Welcome.txt"));

  // Unmounted: no link is left to a drive that is gone.
  EXPECT_EQ(first->stop(), "UNMOUNTED ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));

  // Mounted anew (a new server, port and token): the link leads there.
  MappedServer second(work_ / "second.log");
  ASSERT_TRUE(second.port) << read_all(work_ / "second.log");
  const auto next = mapped_location();
  ASSERT_TRUE(next);
  ASSERT_NE(next->token, location->token);
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()), fuse_folder(next->uri).value());
  EXPECT_TRUE(fs::exists(link() / "Welcome.txt"));
}

// Without the FUSE daemon the drive is only its location: refused when no
// file manager takes it over D-Bus, shown by one that does; never handed
// to a program on its command line.
TEST_F(OpenDriveWithoutFuse, TheLocationGoesOverDBusOrNowhere) {
  MappedServer server(work_ / "server.log");
  ASSERT_TRUE(server.port) << read_all(work_ / "server.log");
  const auto location = mapped_location();
  ASSERT_TRUE(location);
  ASSERT_FALSE(fuse_folder(location->uri)) << "GVfs's FUSE daemon runs; this test wants it off";

  auto refused = open_with_default_handler("R:");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "cannot open R: here: GVfs shows the drive in no local folder (its FUSE daemon is not running) and no "
      "file manager answers on the session bus to show it ("))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find(location->token), std::string::npos);

  FileManagerOnTheBus file_manager;
  ASSERT_TRUE(wait_until(30s, [&] { return file_manager.owned(); }));
  ASSERT_TRUE(open_with_default_handler("R:").has_value());
  EXPECT_EQ(file_manager.shown(), std::vector<std::string>{location->uri});
  EXPECT_FALSE(fs::exists(opened_)) << read_all(opened_);
}

}  // namespace
}  // namespace corvane::testing
