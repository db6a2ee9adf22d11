// The bound of a content download (api/download_bound.hpp), kept by the
// cloud API client against the fake cloud service over real HTTP: what a
// download may hold, and that nothing past it reaches the file.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "fs_util.hpp"
#include "test_files.hpp"
#include "watchdog.hpp"

namespace drive_core::api {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloud;
using testing::Reply;

const char* kToken = "tok-SECRET-123";
const std::string kDrive = "/companies/c1/drive/";

class DownloadBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("download-bound-test-" + uuid_v4_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string url() const { return cloud_.base_url() + kDrive + "files/f-1/content"; }
  fs::path dest() const { return dir_ / "download"; }
  static std::string read(const fs::path& p) { return testing::read_file(p); }

  FakeCloud cloud_;
  fs::path dir_;
};

// A download holds at most its entry's size, and the content of an entry
// without one (or with a negative one) at most the bound for unsized
// content: a reply that announces more is refused before a byte is written
// (its body, which stalls, is never waited for), one that sends more, an
// endless chunked body among them, ends at the piece that would pass the
// bound. Either fails by kind and keeps nothing; a body of exactly the
// bound is taken whole. Into the caller's descriptor, no more than the
// bound is ever written.
TEST_F(DownloadBoundTest, ContentPastItsBoundFailsAsTooLargeAndKeepsNothing) {
  constexpr std::uint64_t kUnsized = 64 * 1024;
  const std::string sized_message = "download longer than the entry's 10000 bytes";
  const std::string unsized_message = "download larger than 65536 bytes";
  const Reply endless{.body = std::string(4096, 'e'), .pace_bytes = 4096, .chunked = true, .endless = true};
  const auto chunked = [](std::size_t n) {
    return Reply{.body = std::string(n, 'c'), .pace_bytes = 4096, .chunked = true};
  };
  const auto announced = [](std::size_t n) { return Reply{.body = std::string(n, 'a'), .stall_after = 4096}; };
  struct Case {
    const char* what;
    std::optional<std::int64_t> size;
    Reply reply;
    std::string message;  // empty: the download succeeds
    std::uint64_t bound;  // the most the caller's descriptor may receive
  };
  const Case cases[] = {
      {"endless body, sized entry", 10'000, endless, sized_message, 10'000},
      {"endless body, entry without a size", std::nullopt, endless, unsized_message, kUnsized},
      {"endless body, negative size", -1, endless, unsized_message, kUnsized},
      {"chunked body a byte longer than the entry", 10'000, chunked(10'001), sized_message, 10'000},
      {"1 MiB announced for a small entry", 10'000, announced(1 << 20), sized_message, 0},
      {"a byte more than the entry announced", 10'000, announced(10'001), sized_message, 0},
      {"a byte more than the unsized bound announced", std::nullopt, announced(kUnsized + 1), unsized_message, 0},
      {"exactly the entry's size, announced", 10'000, Reply{.body = std::string(10'000, 'x')}, "", 10'000},
      {"exactly the entry's size, chunked", 10'000, chunked(10'000), "", 10'000},
      {"empty entry", 0, Reply{.body = ""}, "", 0},
      {"exactly the unsized bound", std::nullopt, chunked(kUnsized), "", kUnsized},
  };
  ApiClient api(cloud_.base_url(), kToken, "c1",
                http::Settings{.total_timeout = std::chrono::seconds(10), .stall_timeout = std::chrono::seconds(10)},
                ReplyLimits{.unsized_content = kUnsized});
  const fs::path caller_file = dir_ / "callers";
  // An endless body that the client fails to end runs until the watchdog
  // of its download ends it.
  const auto release_after = [this](std::chrono::seconds limit) {
    return std::make_unique<testing::Watchdog>(limit, [this] { cloud_.release_stalled(); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud_.on("GET", kDrive + "files/f-1/content", c.reply);

    std::ofstream(dest()) << "there before";
    auto watchdog = release_after(std::chrono::seconds(3));
    const Result<void> to_file = api.download_to_file(url(), dest(), c.size);
    cloud_.release_stalled();
    const fs_util::Fd fd(::open(caller_file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    watchdog = release_after(std::chrono::seconds(3));
    const Result<void> to_fd = api.download_to_fd(url(), fd.get(), c.size);
    cloud_.release_stalled();
    struct stat written {};
    ASSERT_EQ(::fstat(fd.get(), &written), 0);

    EXPECT_LE(static_cast<std::uint64_t>(written.st_size), c.bound);
    if (c.message.empty()) {
      EXPECT_TRUE(to_file.has_value()) << to_file.error().chain();
      EXPECT_TRUE(to_fd.has_value()) << to_fd.error().chain();
      EXPECT_EQ(read(dest()), c.reply.body);
      EXPECT_EQ(static_cast<std::uint64_t>(written.st_size), c.bound);
      continue;
    }
    for (const Result<void>* r : {&to_file, &to_fd}) {
      EXPECT_FALSE(r->has_value());
      if (r->has_value()) continue;
      EXPECT_EQ(r->error().kind(), ErrorKind::TooLarge) << r->error().chain();
      EXPECT_EQ(r->error().message(), c.message);
    }
    EXPECT_FALSE(fs::exists(dest()));
  }
}

}  // namespace
}  // namespace drive_core::api
