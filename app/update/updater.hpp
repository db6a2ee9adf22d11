#pragma once
// The program's self-updater: checks the release manifest, downloads the
// offered package, verifies its minisign signature against the build's
// update key, installs it over the program's folder and restarts the
// program. Nothing is kept between calls: every check fetches the manifest
// anew, and a download lives only for one install.
//
// Blocking (HTTPS and file work); run it on a thread that may block. An
// Updater is immutable after open() and may be used from several threads,
// though installing twice at once into one folder is the caller's to avoid.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/download_bound.hpp"
#include "api/http_client.hpp"
#include "error.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/restart.hpp"

namespace corvane::update {

struct UpdaterSettings {
  std::string manifest_url;  // https address of "latest.json"
  std::string public_key;    // base64 of the minisign public-key file
  std::string running_version;
  std::string platform;  // the manifest's platform key, e.g. "linux-x86_64"
  // User-Agent, time-outs (a 10 s connect limit; the manifest within the
  // total limit, the package failing after the stall limit without
  // progress) and the trusted authorities.
  drive_core::http::Settings http{};
  std::filesystem::path temp_dir;                                       // where the package is downloaded
  std::uint64_t max_package_bytes = drive_core::api::kMaxPackageBytes;  // the most a package may hold
  InstallTarget install{};
  std::vector<std::string> arguments;  // the process's argument vector, argv[0] first
  Launcher restart{};
};

// Receives the progress of a download: after each piece, the bytes received
// so far and the announced total; then once when the whole package is on
// disk, before it is checked.
struct DownloadEvents {
  std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)> progress{};
  std::function<void()> downloaded{};
};

class Updater {
 public:
  // Checks the settings: an https manifest address, a readable public key,
  // a semantic running version. Errors describe the setting at fault.
  static drive_core::Result<Updater> open(UpdaterSettings settings);

  // Fetches and reads the manifest (at most kMaxManifestBytes); the release
  // it offers, which is only ever strictly newer than the running version.
  // Errors: the transport's, "the release manifest answered HTTP {}",
  // "invalid release manifest: …".
  drive_core::Result<std::optional<Release>> check() const;

  // Downloads the release's package, reports it through `events`, verifies
  // its signature over the downloaded bytes and installs those same bytes.
  // Nothing is installed unless the signature holds. Errors: download,
  // signature and install failures as their modules describe them.
  drive_core::Result<void> download_and_install(const Release& release, const DownloadEvents& events) const;

  // Starts the installed program with the same arguments; returns only when
  // that fails (or when the injected launcher returns).
  drive_core::Result<void> restart() const;

  static constexpr std::size_t kMaxManifestBytes = 1 << 20;

 private:
  Updater(UpdaterSettings settings, PublicKey key, Version running);

  UpdaterSettings settings_;
  PublicKey key_;
  Version running_;
  std::shared_ptr<drive_core::http::Client> client_;
};

}  // namespace corvane::update
