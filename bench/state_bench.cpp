// The status snapshot against du: get_state runs on the main thread after
// every status publication (every 3 seconds), and it shows the size of the
// offline content folder and reads the pins. With N cached content files
// (1 B to 4 KiB) and 200 pins, one snapshot is timed against "du -sb" over
// the same content folder in the same run, opening the cache (after a clean
// close and after a crash) likewise, and the longest main-thread stall is
// measured for each of a minute of 3-second cycles (a task publishes, the
// page answers with get_state on the main thread).
//
//   state_bench [--files N] [--cycle-seconds N] [--cycles N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/client.hpp"
#include "app.hpp"
#include "cache/content_folder.hpp"
#include "cache/content_records.hpp"
#include "cache/owner_lock.hpp"
#include "cache/pin_table.hpp"
#include "cache/store.hpp"
#include "crypto.hpp"
#include "publish.hpp"
#include "registry.hpp"
#include "status.hpp"
#include "sync/engine.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace corvane;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A desktop that shows nothing; the page answers "status-changed" with a
// get_state on the main thread.
class BenchPlatform final : public PlatformServices {
 public:
  std::function<void()> on_status;
  drive_core::Result<void> emit(std::string_view event, std::string_view) override {
    if (event == kStatusChangedEvent && on_status) on_status();
    return {};
  }
  drive_core::Result<void> notify(std::string_view, std::string_view) override { return {}; }
  drive_core::Result<void> build_tray(std::span<const TrayMenuItem>, std::string_view, TrayHandlers) override {
    return {};
  }
  void update_tray(const TrayUpdate&) override {}
  void hide_tray() override {}
  std::optional<RgbaImage> default_icon() override {
    return RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 200)};
  }
  void show_main_window() override {}
  void hide_main_window() override {}
  bool intercept_main_window_close(std::function<void()>) override { return true; }
  drive_core::Result<void> open(std::string_view) override { return {}; }
  drive_core::Result<void> set_auto_start(bool) override { return {}; }
  drive_core::Result<bool> auto_start_enabled() override { return false; }
  void exit(int) override {}
};

// Runs "du -sb DIR" and waits for it; its output goes nowhere.
double time_du(const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = "du", flag = "-sb", path = dir.string();
  char* argv[] = {program.data(), flag.data(), path.data(), nullptr};
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "du", &actions, nullptr, argv, environ) != 0) {
    std::perror("du");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = ms_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using drive_core::cache::CacheStore;
using CacheHandle = std::shared_ptr<CacheStore>;

struct Options {
  int files = 100'000;
  int cycle_seconds = 3;
  int cycles = 20;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--cycle-seconds") options.cycle_seconds = std::stoi(argv[i + 1]);
    if (arg == "--cycles") options.cycles = std::stoi(argv[i + 1]);
    if (arg == "--files") options.files = std::stoi(argv[i + 1]);
  }
  return options;
}

// N content files of 1 B to 4 KiB under 200 pinned folders, recorded in
// groups as an offline copy records them (opening removes content files
// that no row records). False when a file is not recorded.
bool fill_cache(CacheStore& cache, const fs::path& source, int files) {
  std::vector<char> bytes(4096, 'x');
  std::vector<drive_core::cache::StagedContent> group;
  for (int i = 0; i < files; ++i) {
    const std::string path = fmt::format("Jobs/Job {:03}/drawing-{:07}.dxf", i % 200, i);
    {
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), 1 + (i * 997) % 4096);
    }
    auto staged = cache.records().stage_content(path, source, "e1");
    if (!staged) return false;
    group.push_back(std::move(*staged));
    if (group.size() == 1000 || i + 1 == files) {
      for (const auto& recorded : cache.records().record_staged(std::move(group))) {
        if (!recorded) return false;
      }
      group.clear();
    }
  }
  for (int i = 0; i < 200; ++i) (void)cache.pins().pin(fmt::format("Jobs/Job {:03}", i));
  return true;
}

// Opening the cache (at sign-in or start-up, before the first pass), against
// du over the same folder, 3 rounds each way: after a clean close, which
// recorded the usage (the usual open), and after a crash, whose open removes
// the content files no row records and measures the folder in one walk (the
// lock file as a crash leaves it: no record of a clean end). `cache` is
// closed on entry and open again on success.
bool time_opening(drive_core::Result<CacheHandle>& cache, const fs::path& cache_dir, int files) {
  for (const bool crashed : {false, true}) {
    std::vector<double> open_ms, open_du_ms;
    for (int round = 0; round < 3; ++round) {
      if (crashed) fs::resize_file(cache_dir / drive_core::cache::kOwnerLockName, 0);
      auto start = Clock::now();
      cache = CacheStore::open(cache_dir);
      open_ms.push_back(ms_since(start));
      if (!cache) return false;
      open_du_ms.push_back(time_du((*cache)->folder().content_dir()));
      if (crashed ? round < 2 : true) cache->reset();
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < open_ms.size(); ++i) ratios.push_back(open_ms[i] / open_du_ms[i]);
    std::sort(open_ms.begin(), open_ms.end());
    std::sort(open_du_ms.begin(), open_du_ms.end());
    std::sort(ratios.begin(), ratios.end());
    fmt::print(
        "{} files: opening the cache {}: {:.1f} ms ({:.1f}-{:.1f}), du -sb {:.1f} ms ({:.1f}-{:.1f}), "
        "ratio {:.2f} ({:.2f}-{:.2f}){}, 3 rounds\n",
        files,
        crashed ? "after a crash (removes content files without rows, measures the folder)" : "after a clean close",
        open_ms[1], open_ms[0], open_ms[2], open_du_ms[1], open_du_ms[0], open_du_ms[2], ratios[1], ratios[0],
        ratios[2], crashed ? "" : " (goal at most 1.0)");
  }
  return true;
}

// 1. One snapshot against du over the same folder, alternating, warm.
// False when a snapshot fails.
bool time_snapshot(App& app, const fs::path& content, int files) {
  std::vector<double> snapshot_ms, du_ms;
  for (int round = 0; round < 3; ++round) {
    (void)build_status_snapshot(app);
    (void)time_du(content);
  }
  for (int round = 0; round < 30; ++round) {
    auto start = Clock::now();
    auto snapshot = build_status_snapshot(app);
    snapshot_ms.push_back(ms_since(start));
    if (!snapshot || snapshot->pinned_paths.size() != 200) {
      std::fprintf(stderr, "snapshot failed\n");
      return false;
    }
    du_ms.push_back(time_du(content));
  }
  const double snap = median(snapshot_ms), du = median(du_ms);
  fmt::print("get_state snapshot, {} files, 200 pins: {:.3f} ms ({:.3f}-{:.3f}, 30 rounds)\n", files, snap,
             *std::min_element(snapshot_ms.begin(), snapshot_ms.end()),
             *std::max_element(snapshot_ms.begin(), snapshot_ms.end()));
  fmt::print("du -sb over the same folder:    {:.2f} ms ({:.2f}-{:.2f}, 30 rounds)\n", du,
             *std::min_element(du_ms.begin(), du_ms.end()), *std::max_element(du_ms.begin(), du_ms.end()));
  fmt::print("ratio snapshot / du: {:.4f} (target at most 1.2)\n", snap / du);
  return true;
}

// 2. The main thread over cycles of publication and get_state.
void time_stalls(App& app, BenchPlatform& platform, QueuedMainThread& main_thread, const Options& options) {
  // The hook stays set until the app goes, so what it counts outlives this
  // function.
  auto answered_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& answered = *answered_count;
  platform.on_status = [&app, &main_thread, answered_count] {
    main_thread.post([&app, answered_count] {
      (void)build_status_snapshot(app);
      ++*answered_count;
    });
  };
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    for (int i = 0; i < options.cycles; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(options.cycle_seconds));
      publish_status(app);
    }
    done = true;
  });
  // The longest stall of each cycle: the work the main thread runs between
  // two publications.
  std::vector<double> longest_per_cycle;
  double longest = 0;
  int seen = 0;
  while (!done || answered < options.cycles) {
    auto start = Clock::now();
    if (main_thread.run_pending() > 0) longest = std::max(longest, ms_since(start));
    if (answered > seen) {
      seen = answered;
      longest_per_cycle.push_back(longest);
      longest = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watcher.join();
  std::sort(longest_per_cycle.begin(), longest_per_cycle.end());
  fmt::print(
      "{} files: longest main-thread stall per {}-s cycle over {} cycles: median {:.2f} ms ({:.2f}-{:.2f}) "
      "(goal <= 16 ms)\n",
      options.files, options.cycle_seconds, longest_per_cycle.size(), longest_per_cycle[longest_per_cycle.size() / 2],
      longest_per_cycle.front(), longest_per_cycle.back());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);

  const fs::path root = fs::temp_directory_path() / ("state-bench-" + drive_core::uuid_v4_simple());
  ShellEnvironment env;
  env.paths = drive_core::Paths::under(root);
  fs::create_directories(env.paths.temp);
  env.credentials = nullptr;
  env.official_api_base_url = "https://api.example.invalid/api/v1";
  env.engine.temp_dir = env.paths.temp;

  const fs::path cache_dir = root / "cache" / "c1";
  auto cache = CacheStore::open(cache_dir);
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.error().chain().c_str());
    return 1;
  }
  if (!fill_cache(**cache, root / "source", options.files)) return 1;
  cache->reset();
  if (!time_opening(cache, cache_dir, options.files)) return 1;

  auto api = std::make_shared<drive_core::api::ApiClient>(env.official_api_base_url, "token", "c1");
  EngineRef engine = drive_core::sync::DriveEngine::create(api, *cache, env.engine);

  auto platform = std::make_shared<BenchPlatform>();
  auto main_thread = std::make_shared<QueuedMainThread>();
  AppHandle app = App::create(platform, main_thread, env, shell_command_table());
  app->state().session.set(engine);
  app->state().logged_in.set(true);

  if (!time_snapshot(*app, (*cache)->folder().content_dir(), options.files)) return 1;
  time_stalls(*app, *platform, *main_thread, options);

  app->shutdown();
  app.reset();
  engine.reset();
  cache->reset();
  fs::remove_all(root);
  return 0;
}
