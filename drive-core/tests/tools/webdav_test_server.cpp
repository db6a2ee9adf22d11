// A WebDAV server over the real drive engine and a fake cloud drive, for
// WebDAV clients driven by scripts (litmus).
//
//   webdav_test_server [--port N] [--seed] [--request-deadline SECONDS]
//                      [--mount MOUNT_POINT --tools DIR]
//
// Listens on 127.0.0.1 (port 0 asks for a free one; the default), seeds a few
// files and folders with --seed, gives every request SECONDS (default 90)
// to arrive, prints
//   READY http://127.0.0.1:{port}/drive/{token}/
// on standard output, then serves until standard input ends or SIGTERM or
// SIGINT arrives. Lines on standard input are commands, each answered by
// one line (or, for "state", several ending in "END"):
//   state           the drive's nodes at the service, one line each (see
//                   FakeDrive::describe), then "END"
//   cat PATH        "CONTENT {hex}" of the service's bytes, "CONTENT none"
//   put HEX PATH    the service's file at PATH now holds the bytes (another
//                   person's change): "PUT ok"
//   pin PATH        pins the folder and makes its offline copy: "PINNED ok"
//                   or "PIN FAILED {error}"
//   offline         takes the engine offline: "OFFLINE ok"
// Logs go to
// standard error (levels from SPDLOG_LEVEL); CORVANE_DRIVE_TRACE=1 adds the
// request trace. The cache and uploads live in a temporary folder that is
// removed at the end.
//
// With --mount the drive is mounted the way the program mounts it: the
// server starts on its thread and is mapped at MOUNT_POINT with the "net"
// and "cmdkey" programs of DIR (the mount log goes to $HOME/.zellow).
// It prints "MOUNTED {mount point} {port}" (or "MOUNT FAILED {error}"),
// and when standard input ends it unmounts and prints "UNMOUNTED ok" (or
// "UNMOUNT FAILED {error}").
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "crypto.hpp"
#include "drive_stack.hpp"
#include "log.hpp"
#include "mount/mount.hpp"
#include "mount/redirector.hpp"
#include "sync/engine.hpp"
#include "text.hpp"
#include "webdav/paths.hpp"
#include "webdav/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace drive_core;

struct Args {
  std::uint16_t port = 0;
  bool seed = false;
  std::chrono::seconds request_deadline{90};
  std::string mount_point;  // empty: serve without mapping
  std::string tools;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: webdav_test_server [--port N] [--seed] [--request-deadline SECONDS]"
               " [--mount MOUNT_POINT --tools DIR]\n");
  std::exit(2);
}

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--seed") {
      args.seed = true;
    } else if (arg == "--port" && i + 1 < argc) {
      args.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--request-deadline" && i + 1 < argc) {
      args.request_deadline = std::chrono::seconds(std::stoul(argv[++i]));
    } else if (arg == "--mount" && i + 1 < argc) {
      args.mount_point = argv[++i];
    } else if (arg == "--tools" && i + 1 < argc) {
      args.tools = argv[++i];
    } else {
      usage();
    }
  }
  return args;
}

// Sends the library's log events to standard error.
void log_to_stderr() {
  auto dist =
      std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger(log_target::kWebdavServer)->sinks().front());
  if (dist) dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::cfg::load_env_levels();
}

void seed(testing::FakeDrive& drive) {
  drive.add_file("Welcome.txt", "Hello from the fake drive.\n");
  drive.add_file("Projects/Plan.txt", "step one\nstep two\n");
  drive.add_file("Projects/Drawings/part 1.dxf", std::string(4096, 'x'));
  drive.add_folder("Empty folder");
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Carries out one command line of standard input (see the top).
void run_command(testing::DriveStack& stack, std::string_view line) {
  const std::size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  if (verb == "state") {
    std::cout << stack.drive().describe() << "END" << std::endl;
  } else if (verb == "cat") {
    std::optional<std::string> content = stack.drive().content(rest);
    std::cout << "CONTENT " << (content ? hex_lower(*content) : std::string("none")) << std::endl;
  } else if (verb == "put") {
    const std::size_t gap = rest.find(' ');
    stack.drive().add_file(rest.substr(gap + 1), from_hex(rest.substr(0, gap)));
    std::cout << "PUT ok" << std::endl;
  } else if (verb == "pin") {
    auto pinned = stack.engine()->pin_folder(rest);
    std::cout << (pinned ? std::string("PINNED ok") : "PIN FAILED " + pinned.error().message()) << std::endl;
  } else if (verb == "offline") {
    stack.engine()->mark_offline();
    std::cout << "OFFLINE ok" << std::endl;
  } else {
    std::cout << "UNKNOWN " << verb << std::endl;
  }
}

// Reads standard input until it ends or a signal arrives, carrying out its
// commands.
void serve_until_done(testing::DriveStack& stack, int signals) {
  std::string pending;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    char buffer[512];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      run_command(stack, std::string_view(pending).substr(0, end));
    }
  }
}

// Mounts through the program's own mount code and the given commands, then
// unmounts when standard input ends.
int mount_until_done(testing::DriveStack& stack, const Args& args, int signals) {
  mount::MountEnvironment env;
  env.runner = std::make_shared<mount::SpawnProcessRunner>(std::vector<fs::path>{args.tools});
  env.paths = Paths::from_environment();
  env.paths.temp = stack.root() / "uploads";
  auto handle = mount::start_webdav_mount(stack.engine(), args.mount_point, args.port, env);
  if (!handle) {
    std::cout << "MOUNT FAILED " << handle.error().message() << std::endl;
    return 1;
  }
  std::cout << "MOUNTED " << args.mount_point << " " << *handle->port() << std::endl;
  serve_until_done(stack, signals);
  auto unmounted = mount::unmount_webdav(std::move(*handle), env);
  if (!unmounted) {
    std::cout << "UNMOUNT FAILED " << unmounted.error().message() << std::endl;
    return 1;
  }
  std::cout << "UNMOUNTED ok" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);

  // Block the stop signals in every thread, and take them from a descriptor.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signals < 0) {
    std::perror("signalfd");
    return 1;
  }
  log_to_stderr();

  testing::DriveStack stack;
  if (args.seed) seed(stack.drive());
  const fs::path uploads = stack.root() / "uploads";
  fs::create_directories(uploads);

  if (!args.mount_point.empty()) return mount_until_done(stack, args, signals);

  webdav::ServerStart start;
  start.mount_token = uuid_v4_simple();
  start.backend = webdav::engine_backend(stack.engine());
  start.port = args.port;
  // The server GVfs maps in the end-to-end tests answers as the program's
  // own mount makes it answer here.
  start.folders_above_mount = mount::redirector_folders_above_mount();
  start.upload_dir = uploads;
  start.request_deadline = args.request_deadline;
  start.stop = std::make_shared<webdav::StopState>();
  auto stop = start.stop;
  const std::string token = start.mount_token;
  auto ready = start.ready.get_future();
  std::thread server([start = std::move(start)]() mutable { webdav::serve_webdav(std::move(start)); });

  auto bound = ready.get();
  if (bound) {
    std::cout << "READY http://127.0.0.1:" << *bound << "/drive/" << token << "/" << std::endl;
    serve_until_done(stack, signals);
  } else {
    std::fprintf(stderr, "bind: %s\n", bound.error().chain().c_str());
  }
  stop->stop();
  server.join();
  return bound ? 0 : 1;
}
