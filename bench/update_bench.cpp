// The self-updater over a loopback HTTPS server, as bench/update_bench.sh
// runs it: checks the manifest, downloads the package and verifies its
// signature (timed together), then installs it (timed apart), and reports
// the peak resident memory over the idle process.
//
//   update_bench MANIFEST_URL CA_FILE PUBKEY_FILE INSTALL_FOLDER TEMP_FOLDER
//
// Prints "name value" lines: idle_rss_kib, peak_rss_kib, download_check_s,
// install_s, bytes, progress_events, download_check_flushes and
// install_flushes (n/a unless run with bench/sync_counter.cpp loaded, as
// bench/update_bench.sh runs it).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sync_counts.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane::update;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

[[noreturn]] void die(const std::string& what) {
  std::cerr << "update_bench: " << what << "\n";
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: update_bench MANIFEST_URL CA_FILE PUBKEY_FILE INSTALL_FOLDER TEMP_FOLDER");
  UpdaterSettings settings;
  settings.manifest_url = argv[1];
  settings.http.ca_file = argv[2];
  settings.public_key = slurp(argv[3]);
  while (!settings.public_key.empty() && settings.public_key.back() == '\n') settings.public_key.pop_back();
  settings.running_version = "1.0.21";
  settings.platform = "linux-x86_64";
  settings.install = InstallTarget{argv[4], "corvane-drive"};
  settings.temp_dir = argv[5];

  // Idle: everything set up that the program holds anyway (libcurl, the
  // TLS library, libsodium), before any update work.
  auto key = parse_public_key_setting(settings.public_key);
  if (!key) die(key.error().chain());
  drive_core::http::Client client(settings.http);
  const long idle = status_kib("VmRSS:");

  const bench::SyncWatch download_syncs;
  const auto start = Clock::now();
  auto updater = Updater::open(settings);
  if (!updater) die(updater.error().chain());
  auto release = updater->check();
  if (!release) die(release.error().chain());
  if (!*release) die("no update offered");
  auto signature = parse_signature_base64((*release)->signature);
  if (!signature) die(signature.error().chain());
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  auto package = download_package(client, (*release)->url, settings.temp_dir, settings.max_package_bytes,
                                  [&](std::size_t length, std::optional<std::uint64_t>) {
                                    bytes += length;
                                    ++events;
                                  });
  if (!package) die(package.error().chain());
  if (auto verified = verify_file(package->fd(), *signature, *key); !verified) die(verified.error().chain());
  const double download_check = seconds_since(start);
  const std::optional<bench::SyncCounts> download_flushes = download_syncs.counted();

  const bench::SyncWatch install_syncs;
  const auto install_start = Clock::now();
  if (auto installed = install_package(package->fd(), settings.install); !installed) {
    die(installed.error().chain());
  }
  const double install = seconds_since(install_start);
  const std::optional<bench::SyncCounts> install_flushes = install_syncs.counted();

  std::printf(
      "idle_rss_kib %ld\npeak_rss_kib %ld\ndownload_check_s %.4f\ninstall_s %.4f\nbytes %llu\n"
      "progress_events %llu\n",
      idle, status_kib("VmHWM:"), download_check, install, static_cast<unsigned long long>(bytes),
      static_cast<unsigned long long>(events));
  std::printf("download_check_flushes %s\ninstall_flushes %s\n", bench::shown_syncs(download_flushes).c_str(),
              bench::shown_syncs(install_flushes).c_str());
  return 0;
}
