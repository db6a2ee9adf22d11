#include "mount/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fs_util.hpp"
#include "text.hpp"

extern char** environ;

namespace drive_core::mount {
namespace {

// Writes the input while it reads both output pipes until both reach their
// end, so no pipe can fill up and stall the child. The input travels over
// a socket so that a child that exits without reading it gives an error
// (MSG_NOSIGNAL) instead of SIGPIPE for this process.
void exchange(int in_fd, std::string_view input, int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[8192];
  auto stop_input = [&] {
    ::shutdown(fds[2].fd, SHUT_WR);  // the child reads the end of its input
    fds[2].fd = -1;
  };
  if (in_fd >= 0 && input.empty()) stop_input();
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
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
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = ::send(fds[2].fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) stop_input();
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

Result<ProcessOutput> SpawnProcessRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                              std::string_view standard_input) {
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
  fs_util::Fd in_write, in_read;
  if (!standard_input.empty()) {
    int in_pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
      return std::unexpected(Error::from_errno(errno));
    }
    in_write = fs_util::Fd(in_pair[0]);
    in_read = fs_util::Fd(in_pair[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_read.valid()) {
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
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
  in_read.reset();
  std::string out, err;
  exchange(in_write.valid() ? in_write.get() : -1, standard_input, out_read.get(), err_read.get(), out, err);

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
