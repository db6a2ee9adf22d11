/*
 * Builds an updater from settings, checks for a newer release, installs a downloaded package and
 * restarts the program. open() checks the settings in a fixed order and is the only way to build
 * an Updater, since the constructor is private. The constructor builds one shared HTTP client from
 * the settings. check() and download_and_install() both use that client and only read the stored
 * settings, key and running version. A release from check() is meant for download_and_install();
 * restart() then hands the installed program's path and the saved argument vector to the injected
 * launcher.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "update/download.hpp"

namespace corvane::update {
namespace {

using drive_core::Error;
using drive_core::fail;
using drive_core::Result;

// Collects a small reply body, refusing one that grows past the limit.
class ManifestSink : public drive_core::http::ReplySink {
 public:
  // Accepts only a 2xx status; check() still tests the status that send returns, so a non-2xx
  // reply fails there with its code.
  bool on_head(int status) override { return status >= 200 && status < 300; }
  std::expected<void, Error> on_body(std::string_view piece) override {
    // The sum is tested before appending, so the body never exceeds kMaxManifestBytes (1,048,576):
    // 1,048,000 bytes held plus a 600-byte piece is refused, while a total of exactly 1,048,576
    // passes.
    if (body.size() + piece.size() > Updater::kMaxManifestBytes) {
      return std::unexpected(
          Error(fmt::format("the release manifest is larger than {} bytes", Updater::kMaxManifestBytes)));
    }
    body.append(piece);
    return {};
  }
  std::string body;
};

}  // namespace

Updater::Updater(UpdaterSettings settings, PublicKey key, Version running)
    : settings_(std::move(settings)),
      key_(key),
      running_(std::move(running)),
      client_(std::make_shared<drive_core::http::Client>(settings_.http)) {}

Result<Updater> Updater::open(UpdaterSettings settings) {
  const std::string& url = settings.manifest_url;
  if (!url.starts_with("https://") || url.size() == 8) {
    return fail("the release manifest address \"{}\" is not an https URL", url);
  }
  // The URL, then the key, then the version, then the platform: the first failing setting is the
  // one reported.
  DRIVE_TRY_DECLARE(auto key, parse_public_key_setting(settings.public_key));
  DRIVE_TRY_DECLARE(auto running,
                    drive_core::with_context(parse_version(settings.running_version), "the running version"));
  if (settings.platform.empty()) return fail("no platform key for the release manifest");
  return Updater(std::move(settings), key, std::move(running));
}

Result<std::optional<Release>> Updater::check() const {
  drive_core::http::Request request;
  request.url = settings_.manifest_url;
  request.follow_redirects = true;
  ManifestSink sink;
  DRIVE_TRY_DECLARE(auto status, client_->send(request, sink));
  if (status < 200 || status >= 300) return fail("the release manifest answered HTTP {}", status);
  // The manifest is read only for this build's platform key; offered_release then compares its
  // release with running_.
  DRIVE_TRY_DECLARE(auto release, parse_manifest(sink.body, settings_.platform));
  return offered_release(std::move(release), running_);
}

Result<void> Updater::download_and_install(const Release& release, const DownloadEvents& events) const {
  // Read before the download: a manifest with an unreadable signature
  // fails without fetching the package.
  DRIVE_TRY_DECLARE(auto signature, parse_signature_base64(release.signature));

  std::uint64_t downloaded = 0;
  // Captures downloaded by reference, so each piece adds its length to one running total for the
  // progress event.
  const PieceFn on_piece = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    if (events.progress) events.progress(downloaded, total);
  };
  DRIVE_TRY_DECLARE(auto package,
                    download_package(*client_, release.url, settings_.temp_dir, settings_.max_package_bytes, on_piece));
  if (events.downloaded) events.downloaded();

  // The check and the install read the same file through one descriptor:
  // the bytes that pass the check are the bytes that get installed.
  DRIVE_TRY(verify_file(package.fd(), signature, key_));
  return install_package(package.fd(), settings_.install);
}

Result<void> Updater::restart() const {
  // An empty launcher fails here instead of being called.
  if (!settings_.restart) return fail("restart: no launcher");
  return settings_.restart(RestartRequest{settings_.install.folder / settings_.install.program, settings_.arguments});
}

}  // namespace corvane::update
