// The pass row of sync_bench: the pass that finds nothing to download (the
// pinned folder again, over the copy the pin row has just made), against
// curl fetching the same folder listings over one connection, each side
// first in turn. A pass takes a fraction of a second against the pin's
// minute: it gets several pairs per round, so that its median is not one
// noisy pair's. Two figures of ours, each against the peer doing the same
// work:
//  - warm: the engine that made the copy passes again, as the sync loop's
//    passes run, its listing memo filled and its connection open (the first
//    of them reads what the pin stored, as the loop's first pass after a
//    pin does); against curl's listings without curl's start (below);
//  - the first pass after a restart: opening the cache and a new engine
//    with a new API client, then its pass. The listing memo lives in memory
//    only, so this pass settles every folder in full and reads every stored
//    etag and content name, and its connection starts with a connect and a
//    TLS handshake; against curl's whole run, which starts a process and a
//    connection too. The file system's page cache stays warm, as it does
//    when the program restarts. The opening and the pass are shown apart
//    beside it.
// curl's start comes from the listing run itself: its work without its
// start runs from the moment the service began to answer its first request
// to the end of its last exchange (the last request's arrival at the
// service, plus that exchange's own time from curl's timings: time_total -
// time_pretransfer); the rest of the run's wall time is its start (process
// start and exit, reading its config and CA file, the connect and TLS
// handshake). Its steps between requests are its work, as they are in a
// pass. Measured in the same run, neither goes below zero or above the run.
// Beside the times: the heap a warm pass holds at its peak (one more warm
// pass each round, the process's C++ heap counted, the fake service's few
// replies in flight with it: bench/heap_count.hpp) and each side's flushes.
// Header only; a failure throws std::runtime_error.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "heap_count.hpp"
#include "rounds.hpp"
#include "sync/engine.hpp"
#include "sync_counts.hpp"

namespace bench {

// What curl writes out after each transfer of a listing run (-w, in its
// config): its own timings, from that transfer's start, in seconds.
inline constexpr const char* kTransferTimings = "%{time_appconnect} %{time_pretransfer} %{time_total}\\n";

// A listing run of curl: its wall time and its work without its start.
struct PeerRun {
  double whole = 0;      // the run's wall time
  double work = 0;       // from its first request's arrival to its last exchange's end
  double handshake = 0;  // the first transfer's connect and TLS handshake

  double start() const { return whole - work; }
};

// A run reaped `whole` seconds after it was started, whose requests the
// service began to answer at `arrivals` (steady clock, in any order), and
// which wrote `out` (kTransferTimings for each of its `transfers`
// transfers). Its work is kept within [0, whole]: it happens inside the run.
inline PeerRun peer_run(double whole, std::vector<std::chrono::steady_clock::time_point> arrivals,
                        const std::string& out, std::size_t transfers) {
  std::istringstream timings(out);
  timings.imbue(std::locale::classic());
  PeerRun run{.whole = whole};
  std::size_t read = 0;
  double last_exchange = 0;
  for (double appconnect = 0, pretransfer = 0, total = 0; timings >> appconnect >> pretransfer >> total; ++read) {
    if (appconnect < 0 || pretransfer < appconnect || total < pretransfer) {
      throw std::runtime_error("curl's timings do not add up: " + out);
    }
    if (read == 0) run.handshake = appconnect;
    last_exchange = total - pretransfer;
  }
  if (read != transfers || !timings.eof() || arrivals.size() != transfers) {
    throw std::runtime_error(
        fmt::format("curl's run shows {} transfers and {} requests, not {}", read, arrivals.size(), transfers));
  }
  const auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end());
  run.work = std::clamp(std::chrono::duration<double>(*last - *first).count() + last_exchange, 0.0, whole);
  return run;
}

class PassRow {
 public:
  using Engine = std::shared_ptr<drive_core::sync::DriveEngine>;
  // A new engine with a new API client on the cache, opened again.
  using OpenEngine = std::function<Engine()>;

  // When the fake service began to answer each request since it last
  // forgot them (between()).
  using Arrivals = std::function<std::vector<std::chrono::steady_clock::time_point>()>;

  // `folder`: the pinned folder; `listings`: curl's config listing its
  // folders in `requests` requests, with kTransferTimings written out;
  // `between`: the fake service forgets its requests (after every pair, and
  // before each of curl's runs).
  PassRow(std::string folder, std::filesystem::path listings, std::size_t requests, std::function<void()> between,
          Arrivals arrivals)
      : folder_(std::move(folder)),
        listings_(std::move(listings)),
        requests_(requests),
        between_(std::move(between)),
        arrivals_(std::move(arrivals)) {}

  // One round: `pairs` warm pairs over `engine` and one warm pass whose
  // heap is counted, then `pairs` pairs of a first pass after a restart,
  // each over an engine that `open` makes once the one before is gone.
  // Returns the last engine.
  Engine round(Engine engine, const OpenEngine& open, int pairs) {
    for (int pair = 0; pair < pairs; ++pair) {
      in_turn(
          pair, [&] { pass(*engine, warm_); }, [&] { peer(warm_peer_); });
    }
    {
      const HeapWatch heap;
      if (auto passed = engine->cache_folder(folder_); !passed) throw std::runtime_error(passed.error().chain());
      warm_heap_.push_back(static_cast<double>(heap.peak_bytes()));
    }
    between_();
    for (int pair = 0; pair < pairs; ++pair) {
      in_turn(
          pair,
          [&] {
            engine.reset();
            const auto start = Clock::now();
            engine = open();
            opening_.push_back(seconds_since(start));
            pass(*engine, cold_);
          },
          [&] { peer(cold_peer_); });
    }
    return engine;
  }

  // Prints the rows; `warm_goal` and `first_goal` are the highest ratios
  // of the warm pass to curl's listings without its start, and of the first
  // pass after a restart (opening included) to curl's whole run, that meet
  // them.
  void print(int files, int folders, double warm_goal, double first_goal) const {
    const std::string what = fmt::format("pass finding nothing to download, {} files in {} folders", files, folders);
    const std::vector<double> peer_warm = warm_peer_.work();
    const Spread warm = spread(ratios(warm_.seconds, peer_warm));
    fmt::print(
        "{}, warm (the engine passing again, its connection open): ours {} s, curl listing the folders "
        "without its start {} s, ratio {} over {} rounds (goal <= {}x: {})\n",
        what, shown(spread(warm_.seconds), 3), shown(spread(peer_warm), 3), shown_ratio(warm), warm_.seconds.size(),
        warm_goal, warm.median <= warm_goal ? "met" : "MISSED");
    fmt::print(
        "  per file: ours {} us, curl's {} us; the heap a warm pass holds at its peak: {} MB, {} bytes per file\n",
        shown(spread(per_file(warm_.seconds, files)), 2), shown(spread(per_file(peer_warm, files)), 2),
        shown(spread(scaled(warm_heap_, 1.0 / (1 << 20))), 1), shown(spread(scaled(warm_heap_, 1.0 / files)), 0));
    std::vector<double> first;
    for (std::size_t i = 0; i < cold_.seconds.size() && i < opening_.size(); ++i) {
      first.push_back(opening_[i] + cold_.seconds[i]);
    }
    const std::vector<double> peer_whole = cold_peer_.whole();
    const Spread first_ratio = spread(ratios(first, peer_whole));
    fmt::print(
        "{}, the first pass after a restart (opening the cache and a new engine, then a pass that settles every "
        "folder in full over a new connection): ours {} s, curl listing the folders with its start {} s, ratio {} "
        "over {} rounds (goal <= {}x: {})\n",
        what, shown(spread(first), 3), shown(spread(peer_whole), 3), shown_ratio(first_ratio), first.size(), first_goal,
        first_ratio.median <= first_goal ? "met" : "MISSED");
    fmt::print("  of which the opening {} s and the pass {} s (the pass alone against curl's whole run: {})\n",
               shown(spread(opening_), 3), shown(spread(cold_.seconds), 3),
               shown_ratio(spread(ratios(cold_.seconds, peer_whole))));
    std::vector<double> start_ms, handshake_ms;
    for (const PeerSide* side : {&warm_peer_, &cold_peer_}) {
      for (const PeerRun& run : side->runs) {
        start_ms.push_back(run.start() * 1000);
        handshake_ms.push_back(run.handshake * 1000);
      }
    }
    fmt::print(
        "  curl's start (its run's wall time less the stretch from its first request's arrival to its last "
        "exchange's end: process start and exit, config, connect and TLS handshake) {} ms, of which the connect "
        "and handshake {} ms\n",
        shown(spread(start_ms), 1), shown(spread(handshake_ms), 1));
    fmt::print("  flushes: ours {} warm, {} after a restart; curl {}\n", warm_.syncs.shown(), cold_.syncs.shown(),
               warm_peer_.syncs.shown());
    std::fflush(stdout);
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct OurSide {
    std::vector<double> seconds;
    SyncFigures syncs;
  };
  struct PeerSide {
    std::vector<PeerRun> runs;
    SyncFigures syncs;  // the listings' flushes

    std::vector<double> whole() const {
      std::vector<double> out;
      for (const PeerRun& run : runs) out.push_back(run.whole);
      return out;
    }
    std::vector<double> work() const {
      std::vector<double> out;
      for (const PeerRun& run : runs) out.push_back(run.work);
      return out;
    }
  };

  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  static std::vector<double> scaled(std::vector<double> values, double factor) {
    for (double& value : values) value *= factor;
    return values;
  }
  // Microseconds per file.
  static std::vector<double> per_file(const std::vector<double>& seconds, int files) {
    return scaled(seconds, 1e6 / files);
  }

  // Each side first in turn from pair to pair.
  void in_turn(int pair, const std::function<void()>& ours, const std::function<void()>& peer) {
    if (pair % 2 == 0) {
      ours();
      peer();
    } else {
      peer();
      ours();
    }
    between_();
  }

  void pass(drive_core::sync::DriveEngine& engine, OurSide& side) {
    const SyncWatch syncs;
    const auto start = Clock::now();
    if (auto passed = engine.cache_folder(folder_); !passed) throw std::runtime_error(passed.error().chain());
    side.seconds.push_back(seconds_since(start));
    side.syncs.add(syncs.counted());
  }

  void peer(PeerSide& side) {
    between_();
    const SyncWatch syncs;
    const ChildRun run = run_child({"curl", "-K", listings_.string()});
    side.runs.push_back(peer_run(run.seconds, arrivals_(), run.out, requests_));
    side.syncs.add(syncs.counted());
  }

  std::string folder_;
  std::filesystem::path listings_;
  std::size_t requests_;
  std::function<void()> between_;
  Arrivals arrivals_;
  OurSide warm_, cold_;
  PeerSide warm_peer_, cold_peer_;
  std::vector<double> opening_;
  std::vector<double> warm_heap_;  // bytes
};

}  // namespace bench
