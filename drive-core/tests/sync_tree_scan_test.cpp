// The scan of a pinned tree through its seam (ScanHooks), for what the
// offline copy's end-to-end tables cannot pin down: a scan stopped between
// folders, a failed read of a folder's stored children, and a scan that
// goes while its lister waits to hand over.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "sync/tree_scan.hpp"
#include "sync/worker_thread.hpp"

namespace drive_core::testing {
namespace {

using sync::ListedFolder;
using sync::ScanHooks;
using sync::TreeScan;
using ::testing::ElementsAre;

// A tree of folders and files as the service would list it, one page per
// folder, with the hooks' calls counted.
class ScanSeam : public ::testing::Test {
 protected:
  // "P" holds `folders` subfolders P/0, P/1, ... (listed in that order, so
  // scanned last first), each holding one file.
  void tree(int folders) {
    std::vector<nlohmann::json> top;
    for (int i = 0; i < folders; ++i) {
      const std::string folder = "P/" + std::to_string(i);
      top.push_back(node(folder, "folder"));
      pages_[folder] = tree_page(folder, {node(folder + "/f.pdf")}, 1, false);
    }
    pages_["P"] = tree_page("P", top, 1, false);
  }

  ScanHooks hooks() {
    ScanHooks h;
    h.ask_page = [this](std::string_view folder, std::int64_t, const std::function<void()>& meanwhile) {
      asked_.fetch_add(1);
      if (meanwhile) meanwhile();
      std::lock_guard lock(mutex_);
      asked_folders_.emplace_back(folder);
      return Result<api::ArrivedReply>(api::ArrivedReply{200, pages_.at(std::string(folder))});
    };
    h.was_leaf = [](std::string_view) { return false; };
    h.known = [](std::string_view) { return nullptr; };
    h.files_current = [](std::string_view, std::string_view) { return false; };
    h.read_etags = [](std::string_view) { return Result<cache::ChildEtags>(cache::ChildEtags{}); };
    h.interrupted = [this]() -> Result<void> {
      if (stop_after_ >= 0 && asked_.load() >= stop_after_) return std::unexpected(Error(ErrorKind::Cancelled, "stop"));
      return {};
    };
    h.progress = [](std::uint64_t, std::uint64_t) {};
    h.found = [](std::uint64_t) {};
    h.settled_already = [](std::string_view, std::string_view) { return false; };
    h.read_children = [this](std::string_view folder) -> Result<cache::StoredChildren> {
      read_.fetch_add(1);
      if (folder == failing_read_) return std::unexpected(Error(ErrorKind::Sqlite, "disk I/O error"));
      return cache::StoredChildren{};
    };
    return h;
  }

  std::map<std::string, std::string> pages_;
  std::atomic<int> asked_{0};
  std::atomic<int> read_{0};
  int stop_after_ = -1;  // requests after which interrupted() says stop
  std::string failing_read_;
  std::mutex mutex_;
  std::vector<std::string> asked_folders_;  // guarded by mutex_
  std::atomic<std::uint64_t> writes_{0};
  sync::WorkerThread lister_;
  sync::WorkerThread reader_;
};

// Stopped after two requests: the two listings come, then the stop, and
// no folder is asked for after it.
TEST_F(ScanSeam, AStopBetweenFoldersEndsTheHandOverAfterTheListingsBeforeIt) {
  tree(5);
  stop_after_ = 2;
  std::vector<std::string> handed;
  std::optional<Error> ended;
  {
    TreeScan scan("P", hooks(), writes_, lister_, reader_);
    while (std::optional<Result<ListedFolder>> item = scan.next()) {
      if (!*item) {
        ended = item->error();
        continue;
      }
      handed.push_back((*item)->folder);
    }
  }
  EXPECT_THAT(handed, ElementsAre("P", "P/4"));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->kind(), ErrorKind::Cancelled);
  EXPECT_THAT(asked_folders_, ElementsAre("P", "P/4"));
}

// A failed read of one folder's stored children is that folder's to
// report: it comes with the listing, and the scan goes on.
TEST_F(ScanSeam, AFailedReadOfStoredChildrenComesWithItsListingAndTheScanGoesOn) {
  tree(3);
  failing_read_ = "P/1";
  std::map<std::string, std::string> children;  // folder: "ok" or the error
  {
    TreeScan scan("P", hooks(), writes_, lister_, reader_);
    while (std::optional<Result<ListedFolder>> item = scan.next()) {
      ASSERT_TRUE(item->has_value()) << item->error().chain();
      const ListedFolder& listed = **item;
      ASSERT_TRUE(listed.children.has_value()) << listed.folder;
      children[listed.folder] = *listed.children ? "ok" : listed.children->error().chain();
    }
  }
  EXPECT_EQ(children,
            (std::map<std::string, std::string>{{"P", "ok"}, {"P/0", "ok"}, {"P/1", "disk I/O error"}, {"P/2", "ok"}}));
}

// The caller takes one listing and lets the scan go while the lister and
// the reader wait for room to hand over more: the scan ends at once, and
// no hook runs after it has gone.
TEST_F(ScanSeam, AScanThatGoesWhileItsSidesWaitForRoomEndsAndCallsNoHookAfter) {
  tree(static_cast<int>(3 * sync::kListingsAhead));
  int asked_at_end = 0;
  int read_at_end = 0;
  auto ended = std::async(std::launch::async, [&] {
    TreeScan scan("P", hooks(), writes_, lister_, reader_);
    ASSERT_TRUE(scan.next().has_value());
    // Both hand-overs full: the lister waits for room.
    while (asked_.load() < static_cast<int>(2 * sync::kListingsAhead)) std::this_thread::yield();
  });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the scan did not end";
  ended.get();
  asked_at_end = asked_.load();
  read_at_end = read_.load();
  EXPECT_LT(asked_at_end, static_cast<int>(3 * sync::kListingsAhead) + 1);
  // The workers are free again, and nothing of the scan runs on them.
  EXPECT_EQ(lister_.run([] { return 1; }).get(), 1);
  EXPECT_EQ(reader_.run([] { return 2; }).get(), 2);
  EXPECT_EQ(asked_.load(), asked_at_end);
  EXPECT_EQ(read_.load(), read_at_end);
}

}  // namespace
}  // namespace drive_core::testing
