// One owner per cache folder, on real folders and SQLite files: a second
// open of a folder in this process shares its store, an open waits for a
// store being closed, and another process is refused while a store is
// open, changing nothing. The fault these guard against: an open's
// clean-up of content files that no row records ran beside a live store
// and removed the files of rows it was about to commit, so a pin of
// thousands of files said it was done with hundreds of them gone.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/owner_lock.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "fake_cloud.hpp"
#include "run_program.hpp"
#include "sync/engine.hpp"
#include "temp_root.hpp"

namespace drive_core::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kDrive = "/companies/c1/drive/";

// A second process opening the cache: cache_open_run's exit code and what it
// printed.
ProgramResult open_in_another_process(const fs::path& cache_dir) {
  return run_program(ProgramRun{.argv = {CACHE_OPEN_RUN, cache_dir.string()},
                                .output_file = cache_dir.parent_path() / "cache_open_run.out"});
}

// Every name under the folder with its size and modification time.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    tree[fs::relative(entry.path(), folder).string()] =
        fmt::format("{} {} {}.{:09}", info.st_mode, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  }
  return tree;
}

// Only a whole record of a clean end counts: anything a crash or a power cut
// can leave of one (nothing, a part, other bytes) reads as no clean end.
TEST(CleanEndRecord, OnlyAWholeRecordReadsAsACleanEnd) {
  const std::string whole = cache::clean_end_record(123456);
  struct Case {
    std::string text;
    std::optional<std::uint64_t> usage;
  };
  const Case cases[] = {
      {whole, 123456},
      {cache::clean_end_record(0), 0},
      {cache::clean_end_record(UINT64_MAX), UINT64_MAX},
      {"", std::nullopt},
      {whole.substr(0, whole.size() - 1), std::nullopt},  // cut before its end
      {whole + "\n", std::nullopt},
      {std::string(whole.size(), '\0'), std::nullopt},
      {cache::clean_end_record(1) + cache::clean_end_record(2), std::nullopt},
      {"closed cleanly; content files 0123\n", std::nullopt},
      {"closed cleanly; content files -1\n", std::nullopt},
      {"closed cleanly; content files 18446744073709551616\n", std::nullopt},
      {"closed cleanly; content files \n", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cache::read_clean_end_record(c.text), c.usage) << ::testing::PrintToString(c.text);
}

class CacheOwner : public TempRoot {};

// In one process, every open of a folder gives its one store, under any
// name of the folder, while one is open.
TEST_F(CacheOwner, OpensInOneProcessShareTheStore) {
  const fs::path dir = root_ / "cache" / "c1";
  auto first = cache::CacheStore::open(dir);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  fs::create_directory_symlink(dir, root_ / "link");
  for (const fs::path& name : {dir, root_ / "link", root_ / "cache" / "." / "c1"}) {
    auto again = cache::CacheStore::open(name);
    ASSERT_TRUE(again.has_value()) << name << ": " << again.error().chain();
    EXPECT_EQ(again->get(), first->get()) << name;
  }
  first->reset();
  // Closed: the next open is a new store, which takes the folder again.
  auto reopened = cache::CacheStore::open(dir);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().chain();
  EXPECT_EQ(open_in_another_process(dir).exit_code, 3);
}

// An open while the last holder lets go of the store on another thread
// waits for that close instead of finding the folder locked.
TEST_F(CacheOwner, AnOpenWaitsForTheStoreBeingClosed) {
  const fs::path dir = root_ / "cache" / "c1";
  for (int round = 0; round < 100; ++round) {
    auto store = cache::CacheStore::open(dir);
    ASSERT_TRUE(store.has_value()) << store.error().chain();
    std::atomic<bool> go{false};
    std::thread closer([held = std::move(*store), &go]() mutable {
      while (!go.load()) std::this_thread::yield();
      held.reset();
    });
    go.store(true);
    auto again = cache::CacheStore::open(dir);
    closer.join();
    ASSERT_TRUE(again.has_value()) << "round " << round << ": " << again.error().chain();
  }
}

// Another process cannot open a cache in use: a clear error of its own
// kind, and nothing in the folder changed. Once the store is closed, it can.
TEST_F(CacheOwner, AnotherProcessIsRefusedWhileTheCacheIsInUseAndChangesNothing) {
  const fs::path dir = root_ / "cache" / "c1";
  auto store = cache::CacheStore::open(dir);
  ASSERT_TRUE(store.has_value()) << store.error().chain();
  fs::create_directories(dir / "files" / "ab");
  testing::write_file(dir / "files" / "ab" / ("ab" + std::string(62, '0')), "a file no row records");
  const auto before = tree_of(dir);

  const ProgramResult refused = open_in_another_process(dir);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.output,
            fmt::format("InUse: the offline cache {} is in use by another Corvane Drive process\n", dir.string()));
  EXPECT_EQ(tree_of(dir), before);

  store->reset();
  const ProgramResult opened = open_in_another_process(dir);
  EXPECT_EQ(opened.exit_code, 0) << opened.output;
  EXPECT_EQ(opened.output, "opened\n");
}

// --- Two stores on one cache during a pin ---------------------------------------

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 100;  // 4,000 files

class OwnerDuringAPin : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    fs::create_directories(root_ / "tmp");
    serve_pin();
  }

  fs::path cache_dir() const { return root_ / "cache" / "c1"; }
  static std::string path_of(int folder, int file) { return fmt::format("Pin/d{:02}/f-{:03}.dxf", folder, file); }
  static std::string id_of(const std::string& path) { return sha256_hex(path).substr(0, 16); }

  // "Pin" holds kFolders folders of kFilesPerFolder small files; every
  // download counts in `downloads_`.
  void serve_pin() {
    std::vector<json> folders;
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder = fmt::format("Pin/d{:02}", f);
      folders.push_back({{"name", fmt::format("d{:02}", f)}, {"path", folder}, {"type", "folder"}});
      std::vector<json> files;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string path = path_of(f, i);
        files.push_back({{"name", fmt::format("f-{:03}.dxf", i)},
                         {"path", path},
                         {"type", "file"},
                         {"etag", "v1"},
                         {"entity_type", "project_file"},
                         {"entity_id", id_of(path)}});
        cloud_.on("GET", kDrive + "files/" + id_of(path) + "/content", [this, path](const RecordedRequest&) {
          ++downloads_;
          return Reply{.body = "content of " + path, .content_type = "application/octet-stream"};
        });
      }
      listings_[folder] = std::move(files);
    }
    listings_["Pin"] = std::move(folders);
    cloud_.on("GET", kDrive + "tree", [this](const RecordedRequest& request) {
      const std::string path = request.query_value("path").value_or("");
      const std::vector<json>& nodes = listings_.at(path);
      return Reply{.body = FakeCloud::envelope({{"path", path},
                                                {"nodes", nodes},
                                                {"page", 1},
                                                {"per_page", 1000},
                                                {"total", nodes.size()},
                                                {"has_more", false}})};
    });
  }

  std::shared_ptr<sync::DriveEngine> engine_on(std::shared_ptr<cache::CacheStore> store) {
    http::Settings settings;
    settings.ca_file = cloud_.ca_file();
    sync::EngineOptions options;
    options.temp_dir = root_ / "tmp";
    return sync::DriveEngine::create(std::make_shared<api::ApiClient>(cloud_.base_url(), "token", "c1", settings),
                                     std::move(store), options);
  }

  FakeCloud cloud_{FakeCloud::Scheme::Https};
  std::map<std::string, std::vector<json>> listings_;
  std::atomic<int> downloads_{0};
};

// A pin of 4,000 files while the cache is opened again and again, from the
// first download to the end: by new sessions in this process (as a sign-in
// opens its own before it stops the old one), and by a second process.
// Every file the pin recorded is there when it says it is done: none lost.
TEST_F(OwnerDuringAPin, OpeningTheCacheAgainLosesNoFileOfThePin) {
  struct Case {
    const char* who;
    std::function<void(std::vector<std::string>& failures)> open_again;
  };
  std::vector<std::shared_ptr<sync::DriveEngine>> new_sessions;
  const Case cases[] = {
      {"a new session in this process",
       [&](std::vector<std::string>& failures) {
         auto store = cache::CacheStore::open(cache_dir());
         if (!store) return failures.push_back(store.error().chain());
         new_sessions.push_back(engine_on(*store));
       }},
      {"a second process",
       [&](std::vector<std::string>& failures) {
         const ProgramResult refused = open_in_another_process(cache_dir());
         if (refused.exit_code != 3) failures.push_back(fmt::format("{}: {}", refused.exit_code, refused.output));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    fs::remove_all(root_ / "cache");
    downloads_ = 0;
    std::vector<std::string> failures;
    int opens = 0;
    {
      auto store = cache::CacheStore::open(cache_dir());
      ASSERT_TRUE(store.has_value()) << store.error().chain();
      auto engine = engine_on(*store);
      std::atomic<bool> pinned_all{false};
      std::thread opener([&] {
        while (downloads_.load() == 0) std::this_thread::yield();
        while (!pinned_all.load()) {
          c.open_again(failures);
          ++opens;
        }
      });
      auto pinned = engine->pin_folder("Pin");
      pinned_all = true;
      opener.join();
      ASSERT_TRUE(pinned.has_value()) << pinned.error().chain();
      EXPECT_EQ(*pinned, sync::PinnedCopy::Made);
      EXPECT_EQ(downloads_.load(), kFolders * kFilesPerFolder);
      EXPECT_GT(opens, 0);
      EXPECT_THAT(failures, ::testing::IsEmpty());

      int lost = 0;
      int unrecorded = 0;
      for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < kFilesPerFolder; ++i) {
          const std::string path = path_of(f, i);
          auto etag = (*store)->records().cached_etag(path);
          ASSERT_TRUE(etag.has_value()) << etag.error().chain();
          if (!*etag) {
            ++unrecorded;
          } else if (testing::read_file((*store)->folder().content_path(path)) != "content of " + path) {
            ++lost;
          }
        }
      }
      fmt::print("{}: {} of {} pinned files lost over {} opens during the pin\n", c.who, lost,
                 kFolders * kFilesPerFolder, opens);
      EXPECT_EQ(lost, 0) << "files the pin recorded and one of " << opens << " opens removed";
      EXPECT_EQ(unrecorded, 0);
    }
    new_sessions.clear();
  }
}

}  // namespace
}  // namespace drive_core::testing
