/*
 * Maps and unmaps the loopback WebDAV server at a mount point through the net command. It converts
 * between server URLs and UNC paths, and reads the net use listing to tell whether a mount point
 * is mapped. The mount token sits inside the URL, so map_drive passes it to net on standard input
 * and hides it in every error text. A small append-only mount log records timed lines under the
 * data directory.
 */
#include "mount/mapping.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "text.hpp"
#include "webdav/paths.hpp"

namespace drive_core::mount {
namespace {

std::string_view strip_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

std::string system_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The first trimmed line of the listing that shows the mount point.
std::optional<std::string_view> listing_line(std::string_view listing, std::string_view mount_point) {
  const std::string_view drive = strip_trailing_backslashes(mount_point);
  const std::string between = fmt::format(" {} ", drive);
  while (!listing.empty()) {
    std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_ascii_space(line);
    if (line.starts_with(drive) || line.find(between) != std::string_view::npos) return line;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// What a text that is logged or shown has in the mount token's place.
constexpr std::string_view kHiddenToken = "***";

// "http://127.0.0.1:{port}/drive/{token}".
std::string server_url(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}{}", port, webdav::mount_prefix(token));
}

// The text with every occurrence of the token, left to right, written
// kHiddenToken.
std::string hide_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // The search resumes after the inserted "***", so text already replaced is never searched again.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + kHiddenToken.size())) {
    text.replace(at, token.size(), kHiddenToken);
  }
  return text;
}

}  // namespace

std::string unc_path(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  while (url.starts_with("http://")) url.remove_prefix(7);
  std::string_view authority = url, path;
  if (auto slash = url.find('/'); slash != std::string_view::npos) {
    authority = url.substr(0, slash);
    path = url.substr(slash + 1);
  }
  std::string_view host = authority, port;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  std::string windows_path(path);
  for (char& c : windows_path) {
    if (c == '/') c = '\\';
  }
  if (port.empty()) return fmt::format("\\\\{}\\{}", host, windows_path);
  return fmt::format("\\\\{}@{}\\{}", host, port, windows_path);
}

std::optional<std::string> server_url_of_unc(std::string_view unc) {
  if (!unc.starts_with("\\\\")) return std::nullopt;
  unc.remove_prefix(2);
  std::string_view server = unc.substr(0, unc.find('\\'));
  std::string path(unc.substr(server.size()));
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string_view host = server.substr(0, server.find('@'));
  // An empty host, as in \\@80\x, gives none.
  if (host.empty()) return std::nullopt;
  if (host.size() == server.size()) return fmt::format("http://{}{}", host, path);
  return fmt::format("http://{}:{}{}", host, server.substr(host.size() + 1), path);
}

bool listing_shows(std::string_view listing, std::string_view mount_point) {
  return listing_line(listing, mount_point).has_value();
}

std::optional<std::string> listed_unc(std::string_view listing, std::string_view mount_point) {
  std::optional<std::string_view> line = listing_line(listing, mount_point);
  if (!line) return std::nullopt;
  std::size_t start = line->find("\\\\");
  // Only a double backslash at the start of the line or after white space begins the UNC word, so
  // a pair inside another word is passed over.
  while (start != std::string_view::npos && start > 0 && !is_ascii_space((*line)[start - 1])) {
    start = line->find("\\\\", start + 1);
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view word = line->substr(start);
  std::size_t end = 0;
  while (end < word.size() && !is_ascii_space(word[end])) ++end;
  return std::string(word.substr(0, end));
}

bool is_drive_letter(std::string_view mount_point) {
  std::string_view drive = strip_trailing_backslashes(trim_ascii_space(mount_point));
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return drive.size() == 2 && is_letter(drive[0]) && drive[1] == ':';
}

bool is_drive_mapped(ProcessRunner& runner, std::string_view mount_point) {
  auto listed = runner.run("net", {"use"});
  // A net use that fails or exits nonzero counts as not mapped, and unmap_drive then does nothing.
  if (!listed || listed->exit_code != 0) return false;
  return listing_shows(listed->standard_output, mount_point);
}

Result<void> map_drive(ProcessRunner& runner, const LoopbackServer& server, std::string_view mount_point) {
  const std::string unc = unc_path(server_url(server.port, server.token));
  (void)runner.run("net", {"start", "WebClient"});  // already running, missing or failing: go on
  // The UNC path holds the mount token: it goes on standard input ("-"),
  // never into the arguments, which every local user can read.
  DRIVE_TRY_DECLARE(auto mapped,
                    runner.run("net", {"use", std::string(mount_point), "-", "/persistent:no"}, unc + "\n"));
  if (mapped.exit_code == 0) return {};
  // The message reaches mount.log, the log and a notification: its UNC path
  // is made with "***" for the token, and what "net" printed, which may
  // echo the address, has the token hidden.
  const std::string shown_unc = unc_path(server_url(server.port, kHiddenToken));
  std::string detail =
      fmt::format("{} {}", trim_ascii_space(mapped.standard_output), trim_ascii_space(mapped.standard_error));
  return fail("net use {} {} failed: {}", mount_point, shown_unc,
              hide_token(std::string(trim_ascii_space(detail)), server.token));
}

Result<void> unmap_drive(ProcessRunner& runner, std::string_view mount_point) {
  // An unmapped mount point returns success, so unmapping twice is no failure.
  if (!is_drive_mapped(runner, mount_point)) return {};
  DRIVE_TRY_DECLARE(auto removed, runner.run("net", {"use", std::string(mount_point), "/delete", "/y"}));
  if (removed.exit_code == 0) return {};
  return fail("net use /delete failed: {}", removed.standard_error);
}

void clear_loopback_credentials(ProcessRunner& runner) { (void)runner.run("cmdkey", {"/delete:127.0.0.1"}); }

Result<void> ensure_mount_dir(std::string_view mount_point) {
  // Drive letters are left to the mapping, and only folder mount points get a directory.
  if (is_drive_letter(mount_point)) return {};

  const std::filesystem::path path{std::string(mount_point)};
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // An existing directory is accepted as it is, and anything else at the path is an error rather
  // than being replaced.
  if (!ec && std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return {};
    return fail("mount path exists but is not a directory: {}", mount_point);
  }
  // The parent is created first, so that its failure is reported with its own path.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("failed to create mount parent {}: {}", path.parent_path().string(), system_text(ec));
  }
  std::filesystem::create_directories(path, ec);
  if (ec) return fail("failed to create mount directory {}: {}", mount_point, system_text(ec));
  return {};
}

std::string mount_log_line(std::chrono::system_clock::time_point when, std::string_view text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Local time is used, so log lines read in the computer's own time zone.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // Milliseconds come from the time since the epoch; a time before 1970 gives a negative
  // remainder, which is shifted into 0 to 999.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  return fmt::format("[{}.{:03}] {}\n", stamp, millis, text);
}

void append_mount_log(const Paths& paths, std::string_view text) {
  // Without a home there is no data directory, so the line is dropped.
  if (!paths.home) return;
  const std::filesystem::path dir = paths.data_dir();
  (void)fs_util::create_private_dirs(dir);
  // The log is created readable by its owner only (0600) and opened for append, so each line goes
  // at the end.
  const fs_util::Fd fd(::open((dir / "mount.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  // Best effort: the log line is lost rather than the mount failed.
  (void)fs_util::write_all(fd.get(), mount_log_line(std::chrono::system_clock::now(), text));
}

}  // namespace drive_core::mount
