// The WebDAV server under pressure: engine calls that hang, a process out of
// descriptors, threads that cannot start, and files that vanish while a
// request looks at them. Real loopback sockets against a fake drive.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_backend.hpp"
#include "log.hpp"
#include "mount/process_runner.hpp"
#include "webdav/local_only_store.hpp"
#include "webdav/repeated_warning.hpp"
#include "webdav_fixture.hpp"

namespace drive_core::testing {
namespace {

using ::testing::HasSubstr;

// A drive whose downloads hang until released, as over a slow service.
class HeldDownloads : public FakeBackend {
 public:
  Result<sync::FileContent> read_file(std::string_view path) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    return FakeBackend::read_file(path);
  }
  void wait_for_downloads(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

// An upload whose body has arrived is not lost to the request deadline
// while every engine thread is busy with slow downloads.
TEST(WebdavServerUnderLoad, UploadIsNotStarvedBySlowDownloads) {
  auto drive = std::make_shared<HeldDownloads>();
  drive->add_file("a.pdf", "x");
  const auto deadline = std::chrono::milliseconds(500);
  WebdavServer server(drive, deadline);

  constexpr int kDownloads = 16;
  std::vector<std::future<RawAnswer>> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.push_back(std::async(std::launch::async, [&server] {
      return testing::exchange(server.port(), fmt::format("GET {}/a.pdf HTTP/1.1\r\n\r\n", server.prefix()));
    }));
  }
  drive->wait_for_downloads(kDownloads);

  const std::string body(3 * 1024 * 1024, 'u');
  auto upload = std::async(std::launch::async, [&] {
    return testing::exchange(server.port(), fmt::format("PUT {}/up.bin HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}",
                                                        server.prefix(), body.size(), body));
  });
  // The whole body is sent at once; the downloads go on past the deadline.
  std::this_thread::sleep_for(deadline + std::chrono::milliseconds(400));
  drive->release();

  EXPECT_EQ(upload.get().status, 201);
  EXPECT_EQ(drive->content("up.bin"), body);
  for (auto& d : downloads) EXPECT_EQ(d.get().status, 200);
}

// A failure to start the server's threads is the readiness error; nothing
// escapes the server's thread.
TEST(WebdavServerUnderLoad, ThreadStartFailureIsTheReadinessError) {
  webdav::ServerStart start;
  start.mount_token = "0123456789abcdef0123456789abcdef";
  start.backend = std::make_shared<FakeBackend>();
  start.stop = std::make_shared<webdav::StopState>();
  int started = 0;
  start.start_thread = [&started](std::function<void()> body) {
    if (++started == 2) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };
  auto ready = start.ready.get_future();
  std::thread server([start = std::move(start)]() mutable { webdav::serve_webdav(std::move(start)); });
  auto bound = ready.get();
  server.join();
  ASSERT_FALSE(bound.has_value());
  EXPECT_THAT(bound.error().message(), HasSubstr("Resource temporarily unavailable"));
}

// While the child below has no descriptor left, the sanitizer's dynamic type
// checks cannot work (checking a type not yet cached opens a pipe to probe
// memory) and would report every object as invalid: they are passed over
// for that time only. Outside sanitized builds nothing calls these.
std::atomic<bool> g_out_of_descriptors{false};

using TypeCheck = void (*)(void*, std::uintptr_t, std::uintptr_t);

void forward_type_check(const char* name, void* data, std::uintptr_t pointer, std::uintptr_t hash) {
  if (g_out_of_descriptors.load()) return;
  auto next = reinterpret_cast<TypeCheck>(::dlsym(RTLD_NEXT, name));
  if (next != nullptr) next(data, pointer, hash);
}

}  // namespace
}  // namespace drive_core::testing

extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, std::uintptr_t pointer, std::uintptr_t hash) {
  drive_core::testing::forward_type_check("__ubsan_handle_dynamic_type_cache_miss", data, pointer, hash);
}
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, std::uintptr_t pointer, std::uintptr_t hash) {
  drive_core::testing::forward_type_check("__ubsan_handle_dynamic_type_cache_miss_abort", data, pointer, hash);
}

namespace drive_core::testing {
namespace {

// One line per interval, each counting the failures it stands for; what is
// held back when the failures stop is handed out once.
TEST(RepeatedWarning, OneLinePerIntervalWithItsCount) {
  using namespace std::chrono_literals;
  webdav::RepeatedWarning warning(1s);
  const webdav::RepeatedWarning::Clock::time_point t0{};
  const std::pair<std::chrono::milliseconds, std::uint64_t> failures[] = {
      {0ms, 1}, {100ms, 0}, {500ms, 0}, {999ms, 0}, {1000ms, 4}, {1200ms, 0}, {5000ms, 2}, {5001ms, 0},
  };
  for (const auto& [at, count] : failures) EXPECT_EQ(warning.note(t0 + at), count) << at.count();
  EXPECT_EQ(warning.take_held(), 1u);
  EXPECT_EQ(warning.take_held(), 0u);
}

// What the child below measured: the answer once a descriptor was free, the
// CPU time used while none was, and the accept warnings logged meanwhile.
struct Starved {
  int status = 0;
  long cpu_ms = 0;
  int warnings = 0;
};

long cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Runs in the child: a server, every descriptor used up, a client waiting.
Starved starve_server(std::chrono::milliseconds starved_for) {
  Starved out;
  LogCapture logs;
  WebdavServer server(std::make_shared<FakeBackend>());
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 512;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fillers;
  g_out_of_descriptors = true;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const long before = cpu_ms();
  std::this_thread::sleep_for(starved_for);
  out.cpu_ms = cpu_ms() - before;
  for (const auto& e : logs.events()) out.warnings += e.text.starts_with("WebDAV accept failed: ") ? 1 : 0;

  for (int i = 0; i < 8; ++i) {
    ::close(fillers.back());
    fillers.pop_back();
  }
  g_out_of_descriptors = false;
  timeval wait{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "OPTIONS / HTTP/1.1\r\n\r\n";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[256];
  ssize_t n = ::recv(client, buffer, sizeof buffer - 1, 0);
  if (n > 12) out.status = std::atoi(std::string(buffer, static_cast<std::size_t>(n)).c_str() + 9);
  for (int fd : fillers) ::close(fd);
  ::close(client);
  return out;
}

// Out of descriptors, the accept loop neither spins nor floods the log, and
// the waiting client is answered once a descriptor is free. The test runs
// itself again as a child, since it lowers the descriptor limit.
TEST(WebdavServerUnderLoad, OutOfDescriptorsPausesAndLimitsTheWarning) {
  const auto starved_for = std::chrono::milliseconds(1000);
  if (std::getenv("DRIVE_STARVED_CHILD")) {
    Starved s = starve_server(starved_for);
    fmt::print("starved: {} {} {}\n", s.status, s.cpu_ms, s.warnings);
    return;
  }
  ::setenv("DRIVE_STARVED_CHILD", "1", 1);
  mount::SpawnProcessRunner runner({});
  auto ran = runner.run(std::filesystem::read_symlink("/proc/self/exe").string(),
                        {"--gtest_filter=WebdavServerUnderLoad.OutOfDescriptorsPausesAndLimitsTheWarning"});
  ::unsetenv("DRIVE_STARVED_CHILD");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  const auto at = ran->standard_output.find("starved: ");
  ASSERT_NE(at, std::string::npos) << ran->standard_output << ran->standard_error;

  Starved s;
  std::istringstream(ran->standard_output.substr(at + 9)) >> s.status >> s.cpu_ms >> s.warnings;
  EXPECT_EQ(s.status, 200);
  // A spinning loop uses a whole core; a pausing one next to nothing.
  EXPECT_LT(s.cpu_ms, starved_for.count() / 4);
  // One line per second, each with its count: two at most in this time.
  EXPECT_GE(s.warnings, 1);
  EXPECT_LE(s.warnings, 2);
}

// A local-only file deleted while a GET looks at it is simply not there:
// every answer is the whole file or 404, never a failure.
TEST(WebdavServerUnderLoad, LocalOnlyFileDeletedDuringGetIsNotFound) {
  auto drive = std::make_shared<FakeBackend>();
  WebdavServer server(drive);
  const std::string content = "lock owner: someone";
  auto file = webdav::local_only_file(drive->local_only_root(), "", "~$plan.docx");
  ASSERT_TRUE(file.has_value());
  std::filesystem::create_directories(file->parent_path());

  std::atomic<bool> done = false;
  std::thread churn([&] {
    const auto staged = file->parent_path() / "staged";
    while (!done) {
      std::ofstream(staged, std::ios::binary) << content;
      std::filesystem::rename(staged, *file);
      std::filesystem::remove(*file);
    }
  });
  std::map<int, int> answers;
  for (int i = 0; i < 300; ++i) {
    RawAnswer a = testing::exchange(server.port(), fmt::format("GET {}/~$plan.docx HTTP/1.1\r\n\r\n", server.prefix()));
    ++answers[a.status];
    if (a.status == 200) {
      EXPECT_EQ(a.body, content);
    }
  }
  done = true;
  churn.join();
  for (const auto& [status, count] : answers) {
    EXPECT_TRUE(status == 200 || status == 404) << status << " answered " << count << " times";
  }
}

// A large property body is read to its end and every property it names is
// answered; its spool file is gone once the answer is out.
TEST(WebdavServerUnderLoad, LargePropertyBodyIsAnsweredWhole) {
  auto drive = std::make_shared<FakeBackend>();
  drive->add_file("a.pdf", "x");
  WebdavServer server(drive);
  std::string body = "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>";
  for (int i = 0; i < 100000; ++i) body += fmt::format("<Z:p{:06}>v</Z:p{:06}>", i, i);
  body += "</D:prop></D:set></D:propertyupdate>";
  RawAnswer a = testing::exchange(
      server.port(),
      fmt::format("PROPPATCH {}/a.pdf HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", server.prefix(), body.size(), body));
  EXPECT_EQ(a.status, 207);
  EXPECT_THAT(a.body, HasSubstr("<D:prop><Z:p000000/><Z:p000001/>"));
  EXPECT_THAT(a.body, HasSubstr("<Z:p099999/></D:prop>"));
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(server.upload_dir()), std::filesystem::directory_iterator()),
      0);
}

}  // namespace
}  // namespace drive_core::testing
