/*
 * Tests the single-instance guard. The first acquire in a folder becomes the primary and listens
 * on a socket there. A later acquire sends its arguments to that socket and is told to exit with
 * HandedOver. The cases cover a stale socket file, malformed, silent or trickling peers, another
 * user taking names first, the choice of guard folder, and the handover encoding. serve() polls
 * the primary's descriptor and calls accept_one until enough handovers arrive, and connect_raw
 * dials the socket file directly to send arbitrary bytes.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The socket and lock files in the guard folder are this name plus ".sock" and ".lock".
constexpr const char* kIdentifier = "com.zellow.drive";

// A private (0700) temporary folder, removed with its content.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "single-instance-XXXXXX").string();
    // mkdtemp fills in the X's in place and creates the folder with mode 0700.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Returns nullptr both on an error, which is also recorded as a test failure, and when this
// acquire handed over instead of becoming primary.
std::unique_ptr<SingleInstance> take_primary(const fs::path& folder) {
  auto first = SingleInstance::acquire(folder, kIdentifier, {});
  if (!first) ADD_FAILURE() << first.error().chain();
  if (!first || !std::holds_alternative<std::unique_ptr<SingleInstance>>(*first)) return nullptr;
  return std::move(std::get<std::unique_ptr<SingleInstance>>(*first));
}

bool hands_over(const fs::path& folder, const Args& args) {
  auto r = SingleInstance::acquire(folder, kIdentifier, args);
  // True only for a successful acquire that handed its arguments to an existing primary.
  return r && std::holds_alternative<SingleInstance::HandedOver>(*r);
}

// Accepts handovers on the primary until `count` arrived.
std::vector<Args> serve(SingleInstance& primary, int count) {
  std::vector<Args> got;
  while (static_cast<int>(got.size()) < count) {
    pollfd p{primary.fd(), POLLIN, 0};
    // Each wait lasts at most 10 s. On timeout or a poll error it returns what it has, so a
    // missing handover fails the comparison instead of hanging. A rejected peer adds nothing.
    if (::poll(&p, 1, 10000) <= 0) break;
    if (auto args = primary.accept_one()) got.push_back(*args);
  }
  return got;
}

// A raw client connected to the guard's socket.
int connect_raw(const fs::path& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / (std::string(kIdentifier) + ".sock")).string();
  // addr is zeroed, so copying the bytes without a terminator still leaves the path
  // NUL-terminated, provided it fits in sun_path.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirstAndIsToldToExit) {
  TempFolder folder;
  auto primary = take_primary(folder.path);
  ASSERT_TRUE(primary);

  // The cases are an empty argument, non-ASCII text, embedded spaces and an empty argument list,
  // and each must arrive unchanged and in order.
  const std::vector<Args> starts = {
      {"/usr/bin/corvane-drive", "--minimized"},
      {"/usr/bin/corvane-drive", "", "ünïcødé argument", "--x=a b"},
      {},
  };
  // Handing over waits for the primary's acknowledgement, so the later starts run on another
  // thread while this one serves.
  auto later = std::async(std::launch::async, [&] {
    std::vector<bool> handed;
    for (const auto& args : starts) handed.push_back(hands_over(folder.path, args));
    return handed;
  });
  EXPECT_EQ(serve(*primary, 3), starts);
  EXPECT_EQ(later.get(), std::vector<bool>(3, true));

  primary.reset();  // the first instance ends
  // Releasing the primary must remove its socket file, and a new acquire in the same folder
  // becomes primary again.
  EXPECT_FALSE(fs::exists(folder.path / "com.zellow.drive.sock")) << "the ending holder removes its socket";
  EXPECT_TRUE(take_primary(folder.path)) << "the name is free again once its holder is gone";
}

TEST(SingleInstance, ASocketFileLeftByADeadHolderDoesNotBlockTheNextStart) {
  TempFolder folder;
  {
    // A holder killed before it could remove its socket file.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (folder.path / "com.zellow.drive.sock").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file, and closing without unlinking leaves it on disk with
    // nothing listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    ::close(fd);
  }
  auto primary = take_primary(folder.path);
  ASSERT_TRUE(primary);
  auto later = std::async(std::launch::async, [&] { return hands_over(folder.path, {"again"}); });
  EXPECT_EQ(serve(*primary, 1), std::vector<Args>{{"again"}});
  EXPECT_TRUE(later.get());
}

TEST(SingleInstance, AMalformedOrSilentPeerIsDroppedWithoutAnAnswer) {
  TempFolder folder;
  auto primary = take_primary(folder.path);
  ASSERT_TRUE(primary);
  // One short message with no terminator, and one of 70 KiB. Both must be rejected.
  for (std::string message : {std::string("no terminator"), std::string(70 * 1024, 'a')}) {
    int fd = connect_raw(folder.path);
    ASSERT_GE(fd, 0);
    // A large send can block until the primary reads, so the writer runs on its own thread.
    auto writer = std::async(std::launch::async, [&] {
      ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    pollfd p{primary->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_FALSE(primary->accept_one());
    writer.get();
    char ack = 0;
    // recv returns 0 or -1 rather than an acknowledgement byte, because the primary closed the
    // connection without answering.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "no acknowledgement for a bad message";
    ::close(fd);
  }
  // With no connection pending, accept_one returns nothing.
  EXPECT_FALSE(primary->accept_one()) << "nothing waiting";
}

// A same-user peer that sends one byte now and then and never ends its
// message: it is cut off at the deadline, and a real later start is still
// taken while it trickles.
TEST(SingleInstance, ATricklingPeerIsCutOffAtTheDeadlineAndDelaysNoLaterStartForLong) {
  TempFolder folder;
  auto primary = take_primary(folder.path);
  ASSERT_TRUE(primary);
  std::atomic<bool> stop{false};
  std::atomic<bool> trickling{false};
  // Sends one byte every 300 ms until `stop` is set. `trickling` turns true after the first byte,
  // or at once if the connection failed.
  auto trickle = [&] {
    int fd = connect_raw(folder.path);
    if (fd < 0) trickling = true;  // nothing to wait for
    while (fd >= 0 && !stop) {
      ::send(fd, "a", 1, MSG_NOSIGNAL);
      trickling = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (fd >= 0) ::close(fd);
  };

  {
    // The jthread joins when this block ends, which happens after `stop` is set.
    std::jthread peer(trickle);
    pollfd p{primary->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const auto began = Clock::now();
    EXPECT_FALSE(primary->accept_one());
    // accept_one must give up on the peer within kPeerDeadline, with 3 s of slack.
    EXPECT_LT(Clock::now() - began, kPeerDeadline + std::chrono::seconds(3)) << "the peer kept it busy";
    stop = true;
  }

  stop = false;
  std::mutex mutex;
  std::vector<Args> handed;
  std::promise<void> arrived;
  // serve() takes handovers in the background. The promise is fulfilled by the first handover,
  // which is the one awaited below.
  primary->serve([&](Args args) {
    std::lock_guard lock(mutex);
    handed.push_back(std::move(args));
    arrived.set_value();
  });
  trickling = false;
  std::jthread peer(trickle);
  // The trickler connects and sends first, however long that takes here.
  while (!trickling) std::this_thread::yield();
  // A real start made while the trickler is still connected must be taken within 10 s.
  EXPECT_TRUE(hands_over(folder.path, {"--show"}));
  EXPECT_EQ(arrived.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  stop = true;
  // The lock is taken before `handed` is read, since the serving thread writes to it.
  std::lock_guard lock(mutex);
  EXPECT_EQ(handed, std::vector<Args>{{"--show"}});
}

// Another local user (run as "nobody") who comes first: it can still take
// the abstract name every start used to share, but nothing in our folder.
TEST(SingleInstance, AnotherUserWhoComesFirstCannotTakeTheGuard) {
  const passwd* nobody = ::getpwnam("nobody");
  // Running a child as another user needs root and a "nobody" account, so otherwise the test is
  // skipped.
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root to run a child as another user";
  TempFolder folder;
  const uid_t us = ::getuid();
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(release[1]);
    // Exit code 2 means the child could not switch to "nobody"; the parent expects 0.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    // The old abstract name of this user's guard.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string old_name = std::string(kIdentifier) + "-" + std::to_string(us);
    // A leading NUL byte in sun_path makes this an abstract name, and the address length counts
    // that byte plus the name.
    std::memcpy(addr.sun_path + 1, old_name.data(), old_name.size());
    int abstract = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool took_abstract =
        ::bind(abstract, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + old_name.size())) == 0 &&
        ::listen(abstract, 8) == 0;
    // Our folder: the lock file and the socket.
    const std::string lock = (folder.path / "com.zellow.drive.lock").string();
    const bool took_lock = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666) >= 0;
    sockaddr_un file{};
    file.sun_family = AF_UNIX;
    const std::string path = (folder.path / "com.zellow.drive.sock").string();
    std::memcpy(file.sun_path, path.data(), path.size());
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool took_socket = ::bind(sock, reinterpret_cast<sockaddr*>(&file), sizeof file) == 0;
    // One letter per attempt, uppercase when it succeeded. The expected "Als" means only the
    // abstract name was taken, since the 0700 folder shuts "nobody" out.
    const char result[3] = {took_abstract ? 'A' : 'a', took_lock ? 'L' : 'l', took_socket ? 'S' : 's'};
    (void)!::write(report[1], result, 3);
    char wait_for_release;
    (void)!::read(release[0], &wait_for_release, 1);  // hold everything until the parent is done
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  // The fourth byte stays zero, so the three letters read form a terminated string for
  // EXPECT_STREQ.
  char result[4] = {};
  ASSERT_EQ(::read(report[0], result, 3), 3);
  EXPECT_STREQ(result, "Als") << "the squatter took the abstract name only";

  // Even with the abstract name held by someone else, this start becomes primary, and a second
  // start is still handed over to it.
  auto primary = take_primary(folder.path);
  EXPECT_TRUE(primary) << "the squatter cannot make this start run unguarded";
  if (primary) {
    auto later = std::async(std::launch::async, [&] { return hands_over(folder.path, {"second"}); });
    EXPECT_EQ(serve(*primary, 1), std::vector<Args>{{"second"}});
    EXPECT_TRUE(later.get()) << "a second start is still handed over, not run beside the first";
  }
  ::close(release[1]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Which folder holds the guard: $XDG_RUNTIME_DIR when it is this user's
// and nobody else may write in it; else the data folder under the same rule.
TEST(SingleInstance, TheGuardLivesInAPrivateFolderOnly) {
  TempFolder root;
  const fs::path runtime = root.path / "runtime";
  const fs::path data = root.path / "data";
  const passwd* nobody = ::getpwnam("nobody");
  const bool can_chown = ::geteuid() == 0 && nobody != nullptr;
  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // none: unset
    mode_t runtime_mode;             // 0: the runtime folder is not created
    bool runtime_of_another_user;
    std::optional<fs::path> expected;  // none: an error
  };
  const std::vector<Case> cases = {
      {"private runtime folder", runtime.string(), 0700, false, runtime},
      {"runtime folder readable by others", runtime.string(), 0755, false, runtime},
      {"unset", std::nullopt, 0, false, data},
      {"empty", "", 0, false, data},
      {"relative", "runtime", 0700, false, data},
      {"missing", runtime.string(), 0, false, data},
      {"writable by others", runtime.string(), 0777, false, data},
      {"writable by the group", runtime.string(), 0770, false, data},
      {"another user's", runtime.string(), 0700, true, data},
  };
  // Each case starts with neither folder present. The case of a folder owned by another user is
  // skipped unless chown is possible.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_of_another_user && !can_chown) continue;
    std::error_code ec;
    fs::remove_all(runtime, ec);
    fs::remove_all(data, ec);
    if (c.runtime_mode != 0) {
      ASSERT_EQ(::mkdir(runtime.c_str(), c.runtime_mode), 0);
      // mkdir's mode is reduced by the umask, and chmod sets the exact mode the case needs.
      ASSERT_EQ(::chmod(runtime.c_str(), c.runtime_mode), 0);  // past the umask
      if (c.runtime_of_another_user) {
        ASSERT_EQ(::chown(runtime.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
      }
    }
    auto folder = single_instance_folder(c.xdg ? c.xdg->c_str() : nullptr, data);
    ASSERT_TRUE(folder) << folder.error().chain();
    EXPECT_EQ(*folder, *c.expected);
    // When the guard falls back to the data folder, that folder must be created with mode 0700.
    if (*folder == data) {
      struct stat st {};
      ASSERT_EQ(::stat(data.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is created private";
    }
  }

  // No usable fallback either: an error, and the caller runs unguarded.
  fs::remove_all(runtime);
  fs::remove_all(data);
  // A data folder writable by everyone, or a relative data path, leaves no usable folder, so the
  // function returns an error.
  ASSERT_EQ(::mkdir(data.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  EXPECT_FALSE(single_instance_folder(nullptr, data));
  EXPECT_FALSE(single_instance_folder(nullptr, "relative/data"));
}

// Every argument must end in a NUL byte. An empty message means zero arguments, and trailing bytes
// without a NUL make the whole message invalid. Encoding and then decoding gives back the same
// list, empty arguments included.
TEST(SingleInstance, HandoverMessageDecodesOnlyWhenEveryArgumentIsTerminated) {
  EXPECT_EQ(decode_handover(std::string_view("", 0)), Args{});
  EXPECT_EQ(decode_handover(std::string_view("a\0", 2)), (Args{"a"}));
  EXPECT_EQ(decode_handover(std::string_view("a\0\0", 3)), (Args{"a", ""}));
  EXPECT_EQ(decode_handover(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(decode_handover(encode_handover({"x", "", "--minimized"})), (Args{"x", "", "--minimized"}));
}

}  // namespace
}  // namespace corvane
