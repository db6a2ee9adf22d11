#include "mount/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs_util.hpp"
#include "text.hpp"

extern char** environ;

namespace drive_core::mount {
namespace {

// Reads both pipes until both reach their end, so neither can fill up and
// stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // ended (or failed): stop watching it
        --open;
      }
    }
  }
}

}  // namespace

SpawnProcessRunner::SpawnProcessRunner(std::vector<std::filesystem::path> preferred_dirs)
    : preferred_dirs_(std::move(preferred_dirs)) {}

std::vector<std::filesystem::path> SpawnProcessRunner::beside_executable() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return {self.parent_path()};
}

Result<ProcessOutput> SpawnProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
  std::string path = program;
  for (const auto& dir : preferred_dirs_) {
    std::filesystem::path candidate = dir / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      path = candidate.string();
      break;
    }
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
  fs_util::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
  fs_util::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // Nothing else of ours reaches the child, also descriptors that a library
  // opened without close-on-exec: a child that hangs must not hold our
  // listening socket or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(Error::from_errno(spawned));

  // The child holds its own copies of the write ends now.
  out_write.reset();
  err_write.reset();
  std::string out, err;
  drain(out_read.get(), err_read.get(), out, err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
  }
  ProcessOutput result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.standard_output = utf8_lossy(out);
  result.standard_error = utf8_lossy(err);
  return result;
}

}  // namespace drive_core::mount
