// The executors: tasks never wait for one another, loops end at shutdown,
// a throwing task is contained, and main-thread work runs on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "log.hpp"
#include "runtime.hpp"

namespace corvane {
namespace {

TEST(Runtime, BlockedTasksNeverStarveLaterOnes) {
  // Twenty tasks that each wait for all the others: they only finish if
  // each has a thread of its own at the same time.
  Runtime runtime(1);
  constexpr int kTasks = 20;
  std::latch all_started(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    runtime.spawn([&] {
      all_started.arrive_and_wait();
      ++finished;
    });
  }
  runtime.wait_idle();
  EXPECT_EQ(finished.load(), kTasks);
}

TEST(Runtime, LoopsEndWhenTheRuntimeShutsDown) {
  Runtime runtime(1);
  std::atomic<int> cycles{0};
  std::promise<void> first;
  runtime.spawn_loop([&](std::stop_token stop) {
    first.set_value();
    while (wait_for(std::chrono::hours(1), stop)) ++cycles;
  });
  first.get_future().wait();
  runtime.shutdown();
  EXPECT_EQ(cycles.load(), 0);
  // Spawning after shutdown runs nothing.
  bool ran = false;
  runtime.spawn([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Runtime, ABoundedShutdownEndsWithoutATaskThatIgnoresStop) {
  Runtime runtime(1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A loop that stops on request, and a task that waits for something
  // that never comes on its own (a request without time-out).
  runtime.spawn_loop([](std::stop_token stop) { wait_for(std::chrono::hours(1), stop); });
  runtime.spawn([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(runtime.shutdown_within(std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
  // Once the task ends, a bounded shutdown joins every thread.
  release.set_value();
  EXPECT_TRUE(runtime.shutdown_within(std::chrono::seconds(30)));
}

TEST(Runtime, ABoundedShutdownOfAnIdleRuntimeJoinsAtOnce) {
  Runtime runtime(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) runtime.spawn([&] { ++ran; });
  runtime.wait_idle();
  EXPECT_TRUE(runtime.shutdown_within(std::chrono::seconds(30)));
  EXPECT_EQ(ran.load(), 3);
  runtime.shutdown();  // still idempotent
}

TEST(Runtime, AThrowingTaskIsLoggedAndTheRuntimeGoesOn) {
  drive_core::LogCapture capture;
  Runtime runtime(1);
  runtime.spawn([] { throw std::runtime_error("boom"); });
  runtime.wait_idle();
  std::atomic<bool> ran{false};
  runtime.spawn([&] { ran = true; });
  runtime.wait_idle();
  EXPECT_TRUE(ran.load());
  EXPECT_NE(capture.dump().find("error zellow_drive_lib: background task failed: boom"), std::string::npos)
      << capture.dump();
}

TEST(MainThread, WorkFromOtherThreadsWaitsForTheMainThread) {
  QueuedMainThread main;
  std::thread::id ran_on;
  main.run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());  // inline on the main thread

  std::thread::id posted_on;
  std::thread other([&] { main.run([&] { posted_on = std::this_thread::get_id(); }); });
  other.join();
  EXPECT_EQ(posted_on, std::thread::id());  // queued, not run on the other thread
  EXPECT_EQ(main.run_pending(), 1u);
  EXPECT_EQ(posted_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane
