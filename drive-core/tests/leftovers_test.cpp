// What a crash leaves behind: a child process is killed while it downloads,
// stores or saves, and the cache, the engine and the settings opened again
// afterwards find no leftovers and exact usage, and a new sync restores the
// content byte for byte. Files still in use are never taken for leftovers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/pin_table.hpp"
#include "config.hpp"
#include "engine_fixture.hpp"
#include "fs_util.hpp"
#include "killed_owner.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs `work` in a forked child. With `ready`, the child is killed with
// SIGKILL as soon as `ready` holds; without, it runs until it ends or a
// signal ends it. Returns the wait status.
int run_child(const std::function<void()>& work, const std::function<bool()>& ready = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    work();
    ::_exit(0);
  }
  if (ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Files below `folder` (at any depth) whose names pass `match`, with sizes.
std::vector<std::pair<fs::path, std::uintmax_t>> files_below(const fs::path& folder,
                                                             const std::function<bool(const std::string&)>& match) {
  std::vector<std::pair<fs::path, std::uintmax_t>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec) && match(it->path().filename().string())) {
      out.emplace_back(it->path(), it->file_size(size_ec));
    }
  }
  return out;
}

bool has_tmp_mark(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

// Bytes that tell where in the file they stand.
std::string pattern_bytes(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 61);
  return bytes;
}

class Leftovers : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kept_ = pattern_bytes(5000, 'k');
    write_file(root_ / "kept", kept_);
    ASSERT_TRUE(cache_->records().mark_cached("P/kept.pdf", root_ / "kept", "k1").has_value());
    ASSERT_TRUE(cache_->pins().pin("P").has_value());
    big_ = pattern_bytes(3 << 20, 'a');
    cloud_.on(
        "GET", kDrive + "tree",
        Reply{.body = tree_page(
                  "P", {node("P/kept.pdf", "file", {{"etag", "k1"}}), node("P/big.bin", "file", {{"etag", "b1"}})}, 1,
                  false)});
  }

  // The test's own store and engine go before a child opens the cache: one
  // process at a time owns a cache folder, and an SQLite connection must
  // not cross a fork.
  void let_go() {
    engine_.reset();
    cache_.reset();
  }

  // A store and an engine of the child's own.
  std::shared_ptr<sync::DriveEngine> child_engine() {
    auto store = cache::CacheStore::open(root_ / "cache" / "c1");
    if (!store) ::_exit(3);
    sync::EngineOptions options;
    options.temp_dir = root_ / "tmp";
    options.sleeper = [](std::chrono::seconds) {};
    return sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), kToken, "c1"), *store,
                                     options);
  }

  // Opens everything again as the next session would, syncs the pinned
  // folder with a service that now answers in full, and checks the result.
  void reopen_and_check() {
    engine_.reset();
    cache_.reset();
    auto store = cache::CacheStore::open(root_ / "cache" / "c1");
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    cache_ = *store;
    sync::EngineOptions options;
    options.temp_dir = root_ / "tmp";
    engine_ =
        sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), kToken, "c1"), cache_, options);

    EXPECT_EQ(temp_files(), 0u);
    EXPECT_THAT(files_below(root_ / "cache", has_tmp_mark), ::testing::IsEmpty());
    EXPECT_EQ(cache_->folder().content_size().value(), kept_.size());

    cloud_.on("GET", content_url(node("P/big.bin")), Reply{.body = big_});
    auto synced = engine_->cache_folder("P");
    ASSERT_TRUE(synced.has_value()) << synced.error().chain();
    auto stored = cache_->folder().locate_content("P/big.bin");
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_TRUE(read(**stored) == big_);
    EXPECT_EQ(cache_->records().cached_etag("P/big.bin").value(), "b1");
    EXPECT_EQ(cache_->folder().content_size().value(), kept_.size() + big_.size());
    EXPECT_EQ(temp_files(), 0u);
  }

  std::string kept_;
  std::string big_;
};

// A download killed half done, by the way it was started: the offline copy
// of a pinned tree downloads straight into a staged file beside the content
// file; a file read on demand goes to the temporary folder first.
struct MidDownload {
  const char* what;
  bool pinning;
};
void PrintTo(const MidDownload& c, std::ostream* out) { *out << c.what; }

class KilledMidDownload : public Leftovers, public ::testing::WithParamInterface<MidDownload> {};

TEST_P(KilledMidDownload, LeavesNothingTheNextSessionKeeps) {
  constexpr std::size_t kSent = 1 << 20;
  const bool pinning = GetParam().pinning;
  cloud_.on("GET", content_url(node("P/big.bin")), Reply{.body = big_, .stall_after = kSent});
  cloud_.on("GET", kDrive + "resolve", Reply{.body = FakeCloud::envelope(node("P/big.bin", "file", {{"etag", "b1"}}))});
  const fs::path folder = pinning ? root_ / "cache" : root_ / "tmp";
  let_go();
  const auto partial = [&] {
    auto found = files_below(
        folder, [&](const std::string& n) { return pinning ? has_tmp_mark(n) : n.starts_with("corvane-drive-"); });
    return found.size() == 1 && found[0].second == kSent;
  };
  int status = run_child(
      [&] {
        auto engine = child_engine();
        if (pinning) {
          (void)engine->cache_folder("P");
        } else {
          (void)engine->read_file_content("P/big.bin");
        }
      },
      partial);
  ASSERT_TRUE(WIFSIGNALED(status));
  cloud_.release_stalled();
  // What the crash left.
  ASSERT_EQ(temp_files(), pinning ? 0u : 1u);
  ASSERT_EQ(files_below(root_ / "cache", has_tmp_mark).size(), pinning ? 1u : 0u);

  reopen_and_check();
}

INSTANTIATE_TEST_SUITE_P(Leftovers, KilledMidDownload,
                         ::testing::Values(MidDownload{"PinnedTree", true}, MidDownload{"ReadOnDemand", false}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Leftovers, KilledMidCopyIntoTheContentFolder) {
  // The download's copy into the content folder reads from a pipe that the
  // test feeds, so it is caught half done.
  const fs::path pipe = root_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  constexpr std::size_t kFed = 512 << 10;
  const auto half_copied = [&] {
    auto found = files_below(root_ / "cache", has_tmp_mark);
    return found.size() == 1 && found[0].second >= kFed - (64 << 10);
  };
  fs_util::Fd writer;
  let_go();
  int status = run_child(
      [&] {
        auto engine = child_engine();
        (void)engine->cache().records().mark_cached("P/big.bin", pipe, "b1");
      },
      [&] {
        // Opens without blocking once the child reads, then feeds it.
        if (!writer.valid()) {
          writer = fs_util::Fd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          if (!writer.valid()) return false;
          ::fcntl(writer.get(), F_SETFL, 0);
          (void)fs_util::write_all(writer.get(), std::string_view(big_).substr(0, kFed));
        }
        if (!half_copied()) return false;
        writer = fs_util::Fd();
        return true;
      });
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto copies = files_below(root_ / "cache", has_tmp_mark);
  ASSERT_EQ(copies.size(), 1u);  // what the crash left
  EXPECT_GT(copies[0].second, 0u);

  reopen_and_check();
}

TEST_F(Leftovers, KilledWhilePinningManyFiles) {
  // Enough small files for several recorded groups: the child is killed
  // once some are recorded, with others downloaded and staged.
  constexpr int kFiles = 400;
  std::vector<nlohmann::json> nodes;
  for (int i = 0; i < kFiles; ++i) {
    nodes.push_back(node(fmt::format("M/f{:03}.txt", i), "file", {{"etag", fmt::format("m{}", i)}}));
    // The later ones slowly, so that the child is still at work when killed.
    cloud_.on(
        "GET", content_url(nodes.back()),
        Reply{.body = fmt::format("content of file {}", i), .delay = std::chrono::milliseconds(i < 200 ? 0 : 10)});
  }
  cloud_.on("GET", kDrive + "tree", Reply{.body = tree_page("M", nodes, 1, false)});
  ASSERT_TRUE(cache_->pins().pin("M").has_value());
  let_go();
  const fs::path content = root_ / "cache" / "c1" / "files";
  const auto some_recorded = [&] {
    return files_below(content, [](const std::string& n) { return !has_tmp_mark(n); }).size() >= 150;
  };
  int status = run_child([&] { (void)child_engine()->cache_folder("M"); }, some_recorded);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto store = cache::CacheStore::open(root_ / "cache" / "c1");
  ASSERT_TRUE(store.has_value()) << store.error().chain();
  cache_ = *store;
  engine_ = sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), kToken, "c1"), cache_,
                                      sync::EngineOptions{.temp_dir = root_ / "tmp"});
  EXPECT_EQ(temp_files(), 0u);
  EXPECT_THAT(files_below(root_ / "cache", has_tmp_mark), ::testing::IsEmpty());
  // Every row names its file, whole, with the content of its etag.
  auto rows = cache_->records().cached_etags_under("M");
  ASSERT_TRUE(rows.has_value());
  EXPECT_GE(rows->size(), 1u);
  for (const auto& [path, etag] : *rows) {
    const int i = std::stoi(std::string(path.substr(3, 3)));
    EXPECT_EQ(etag, fmt::format("m{}", i)) << path;
    EXPECT_EQ(read(cache_->folder().content_path(path)), fmt::format("content of file {}", i)) << path;
  }
  EXPECT_EQ(cache_->folder().content_usage().value(), cache_->folder().content_size().value());

  auto synced = engine_->cache_folder("M");
  ASSERT_TRUE(synced.has_value()) << synced.error().chain();
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("M/f{:03}.txt", i);
    EXPECT_EQ(cache_->records().cached_etag(path).value(), fmt::format("m{}", i));
    EXPECT_EQ(read(cache_->folder().content_path(path)), fmt::format("content of file {}", i));
  }
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(Leftovers, KilledMidSettingsSave) {
  const Paths paths = Paths::under(root_ / "settings");
  AppConfig saved = AppConfig::defaults(paths);
  saved.company_id = "c1";
  ASSERT_TRUE(saved.save(paths).has_value());

  // The child dies as a crash would, part way through writing the new file.
  int status = run_child([&] {
    AppConfig changed = saved;
    changed.company_name = std::string(4000, 'n');
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    rlimit small{100, 100};
    std::signal(SIGXFSZ, SIG_DFL);
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)changed.save(paths);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGXFSZ);
  const fs::path folder = config_path(paths).parent_path();
  ASSERT_EQ(files_below(folder, has_tmp_mark).size(), 1u);  // what the crash left

  EXPECT_EQ(AppConfig::load(paths), saved);
  EXPECT_THAT(files_below(folder, has_tmp_mark), ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(config_path(paths)));
}

TEST_F(Leftovers, FilesInUseAndFilesNotOursStay) {
  struct Case {
    const char* what;
    fs::path folder;
    std::string name;
    bool removed;
  };
  const fs::path tmp = root_ / "tmp";
  const fs::path hashed = cache_->folder().content_path("P/kept.pdf");
  let_go();
  // The leftovers of a session that crashed.
  kill_an_owner_of(root_ / "cache" / "c1");
  const std::string uuid = "0b7e6a52-93c1-4b8e-9d5f-2a1c3e4f5a6b";
  const std::string hex(32, 'c');
  const Case cases[] = {
      {"a download left behind", tmp, "corvane-drive-" + uuid, true},
      {"a request body being spooled", tmp, "corvane-drive-upload-" + uuid, false},
      {"not a uuid", tmp, "corvane-drive-notes.txt", false},
      {"someone else's file", tmp, "report.pdf", false},
      {"a copy left behind", hashed.parent_path(), hashed.filename().string() + ".tmp-" + hex, true},
      {"a flat-name move left behind", root_ / "cache" / "c1" / "files", "a__b.txt.tmp-" + hex, true},
      {"a content file", root_ / "cache" / "c1" / "files", "a__b.txt", false},
      {"upper-case digits", hashed.parent_path(), "x.tmp-" + std::string(32, 'C'), false},
  };
  for (const Case& c : cases) write_file(c.folder / c.name, "x");

  // Live files of another session: a download being served and a copy being
  // staged, each held by its owner.
  auto live_download = sync::create_temp_download(tmp);
  ASSERT_TRUE(live_download.has_value());
  write_file(root_ / "src", "new content");
  auto live_copy = fs_util::stage_copy(root_ / "src", hashed);
  ASSERT_TRUE(live_copy.has_value());

  auto store = cache::CacheStore::open(root_ / "cache" / "c1");
  ASSERT_TRUE(store.has_value());
  auto engine = sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), kToken, "c1"), *store,
                                          sync::EngineOptions{.temp_dir = tmp});

  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.folder / c.name), !c.removed) << c.what;
  EXPECT_TRUE(fs::exists(live_download->path()));
  EXPECT_TRUE(fs::exists(live_copy->path()));
  ASSERT_TRUE(live_copy->commit(hashed).has_value());
  EXPECT_EQ(read(hashed), "new content");
}

}  // namespace
}  // namespace drive_core::testing
