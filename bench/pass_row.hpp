// The pass row of sync_bench: the pass that finds nothing to download (the
// pinned folder again, over the copy the pin row has just made), against
// curl fetching the same folder listings over one connection, each side
// first in turn. A pass takes a fraction of a second against the pin's
// minute: it gets several pairs per round, so that its median is not one
// noisy pair's. Two figures of ours, each against the peer doing the same
// work:
//  - warm: the engine that made the copy passes again, as the sync loop's
//    passes run, its listing memo filled and its connection open; against
//    curl's listings without curl's start (below);
//  - cold: the first pass after a restart: a new engine with a new API
//    client on the cache opened again. The listing memo lives in memory
//    only, so this pass settles every folder in full, and its connection
//    starts with a connect and a TLS handshake; against curl's whole run,
//    with its start. The opening of the cache and the engine comes before
//    the pass, at the start of the program, and is shown apart. The file
//    system's page cache stays warm, as it does when the program restarts.
// curl's start is its process start and exit (loading, reading its config
// and the CA file) and the connect and TLS handshake before its first
// request: what each of its runs pays and a warm pass does not. A cold
// pass pays the connect and handshake too; the process start it leaves to
// the program's start, which the detail line shows beside curl's.
// Beside the times: each side's flushes. Header only; a failure throws
// std::runtime_error.
#pragma once

#include <chrono>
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
#include "rounds.hpp"
#include "sync/engine.hpp"
#include "sync_counts.hpp"

namespace bench {

// What curl writes out after the start run's one exchange (-w): its own
// timings, from the start of the transfer, in seconds.
inline constexpr const char* kStartTimings = "%{time_appconnect} %{time_total}";

// curl's start, measured by a run of the same options (its config, CA file,
// header) fetching one empty listing, with kStartTimings written out: the
// start is that run's wall time less its exchange after the handshake
// (time_total - time_appconnect); the connect and handshake alone are
// time_appconnect. The same work as the start of a listing run, neither
// more nor less: curl's own timings alone would miss the process start and
// exit, which happen outside its clock, and a tiny run's wall time alone
// would take away one exchange too, which every pass does make.
struct PeerStart {
  double seconds = 0;    // process start and exit, connect and TLS handshake
  double handshake = 0;  // connect and TLS handshake
};

inline PeerStart peer_start(const std::filesystem::path& config) {
  const ChildRun run = run_child({"curl", "-K", config.string()});
  double appconnect = -1, total = -1;
  std::istringstream timings(run.out);
  timings.imbue(std::locale::classic());
  if (!(timings >> appconnect >> total) || appconnect <= 0 || total < appconnect) {
    throw std::runtime_error("curl's start run wrote no timings: \"" + run.out + "\"");
  }
  return {run.seconds - (total - appconnect), appconnect};
}

class PassRow {
 public:
  using Engine = std::shared_ptr<drive_core::sync::DriveEngine>;
  // A new engine with a new API client on the cache, opened again.
  using OpenEngine = std::function<Engine()>;

  // `folder`: the pinned folder; `listings`: curl's config listing its
  // folders; `start`: curl's start run's (peer_start); `between`: run after
  // every pair (the fake service forgets its requests).
  PassRow(std::string folder, std::filesystem::path listings, std::filesystem::path start,
          std::function<void()> between)
      : folder_(std::move(folder)),
        listings_(std::move(listings)),
        start_(std::move(start)),
        between_(std::move(between)) {}

  // One round: `pairs` warm pairs over `engine`, then as many cold ones,
  // each over an engine that `open` makes once the one before is gone.
  // Returns the last engine.
  Engine round(Engine engine, const OpenEngine& open, int pairs) {
    for (int pair = 0; pair < pairs; ++pair) {
      in_turn(
          pair, [&] { pass(*engine, warm_); }, [&] { peer(warm_peer_); });
    }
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

  // Prints the row; `goal` is the highest ratio of the warm pass to curl's
  // listings that meets it. The cold pass, paid once per start, has none.
  void print(int files, int folders, double goal) const {
    const std::string what = fmt::format("pass finding nothing to download, {} files in {} folders", files, folders);
    const Spread warm = spread(ratios(warm_.seconds, warm_peer_.without_start()));
    fmt::print(
        "{}, warm (the engine passing again, its connection open): ours {} s, curl listing the folders "
        "without its start {} s, ratio {} over {} rounds (goal <= {}x: {})\n",
        what, shown(spread(warm_.seconds), 3), shown(spread(warm_peer_.without_start()), 3), shown_ratio(warm),
        warm_.seconds.size(), goal, warm.median <= goal ? "met" : "MISSED");
    fmt::print(
        "{}, cold (the first pass after a restart: a new engine and connection on the same cache): ours {} "
        "s, curl listing the folders with its start {} s, ratio {} over {} rounds (no goal)\n",
        what, shown(spread(cold_.seconds), 3), shown(spread(cold_peer_.whole), 3),
        shown_ratio(spread(ratios(cold_.seconds, cold_peer_.whole))), cold_.seconds.size());
    std::vector<double> start_ms, handshake_ms;
    for (const PeerSide* side : {&warm_peer_, &cold_peer_}) {
      for (const PeerStart& start : side->starts) {
        start_ms.push_back(start.seconds * 1000);
        handshake_ms.push_back(start.handshake * 1000);
      }
    }
    fmt::print(
        "  curl's start (process start and exit, connect and TLS handshake; a run fetching one empty "
        "listing less its exchange) {} ms, of which the connect and handshake {} ms; ours before each "
        "cold pass, outside its figure: opening the cache and a new engine {} s\n",
        shown(spread(start_ms), 1), shown(spread(handshake_ms), 1), shown(spread(opening_), 3));
    fmt::print("  flushes: ours {} warm, {} cold; curl {}\n", warm_.syncs.shown(), cold_.syncs.shown(),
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
    std::vector<double> whole;      // the run of the listings, seconds
    std::vector<PeerStart> starts;  // the start measured beside each
    SyncFigures syncs;              // the listings' flushes

    std::vector<double> without_start() const {
      std::vector<double> out;
      for (std::size_t i = 0; i < whole.size() && i < starts.size(); ++i) out.push_back(whole[i] - starts[i].seconds);
      return out;
    }
  };

  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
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
    side.starts.push_back(peer_start(start_));
    const SyncWatch syncs;
    side.whole.push_back(run_child({"curl", "-K", listings_.string()}).seconds);
    side.syncs.add(syncs.counted());
  }

  std::string folder_;
  std::filesystem::path listings_, start_;
  std::function<void()> between_;
  OurSide warm_, cold_;
  PeerSide warm_peer_, cold_peer_;
  std::vector<double> opening_;
};

}  // namespace bench
