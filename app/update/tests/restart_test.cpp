// Restarting in place: a child process execs a shell, which reports its
// process id, its arguments and what its descriptors point at.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "release_fixture.hpp"
#include "test_files.hpp"
#include "update/restart.hpp"

namespace corvane::update {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Restart, ReplacesTheProcessAndLeaksNoDescriptor) {
  testing::TempFolder folder;
  const std::string out = (folder.path() / "report").string();
  const std::string held = (folder.path() / "held-open").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // What a running program holds: a listening abstract socket like the
    // single-instance guard's and an open file, neither close-on-exec.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "corvane-restart-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(sock, 1) != 0 ||
        ::open(held.c_str(), O_WRONLY | O_CREAT, 0600) < 0) {
      ::_exit(90);
    }
    const std::string script =
        "{ echo \"pid $$\"; echo \"args $0|$1|$2\"; for f in /proc/$$/fd/*; do echo \"fd ${f##*/} $(readlink $f)\"; "
        "done; } > " +
        out;
    (void)exec_in_place({"/bin/sh", {"/bin/sh", "-c", script, "--minimized", "two words"}});
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const std::string report = drive_core::testing::read_file(out);
  EXPECT_THAT(report, HasSubstr("pid " + std::to_string(child) + "\n")) << "the same process, restarted";
  EXPECT_THAT(report, HasSubstr("args --minimized|two words|\n")) << report;
  EXPECT_THAT(report, Not(HasSubstr("socket:"))) << report;
  EXPECT_THAT(report, Not(HasSubstr("held-open"))) << report;
}

TEST(Restart, AProgramThatCannotStartIsAnError) {
  // Run in a child: the attempt marks the caller's descriptors close-on-exec.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto result = exec_in_place({"/nonexistent/corvane-drive", {"corvane-drive"}});
    const bool right = !result && result.error().chain() ==
                                      "restart /nonexistent/corvane-drive: No such file or directory (os error 2)";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace corvane::update
