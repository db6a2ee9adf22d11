/*
 * Looks up a drive letter's mapping by running "net use" beside the executable. The mapping's HTTP
 * server address becomes a GVfs dav location, and GIO is asked for that location's local path.
 * With a local path, a per-user link named after the letter is pointed at it and its file URI is
 * returned; without one, the dav location itself is returned, marked as not local.
 */
#include "mapped_drive.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "crypto.hpp"
#include "fs_util.hpp"
#include "mount/mapping.hpp"
#include "mount/process_runner.hpp"
#include "text.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// "R:" for " r:\", the name of the link.
std::string letter_name(std::string_view drive_letter) {
  for (char c : drive_letter) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      return fmt::format("{}:", static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  // Text with no letter still gets a link name.
  return "drive";
}

// Points the link at `target`, replacing an older link in one step (the
// stand-in's "net use" makes the same link when it maps the drive).
drive_core::Result<fs::path> link_to(const fs::path& target, std::string_view name) {
  const fs::path dir = fs::path(g_get_user_runtime_dir()) / "corvane-drive";
  DRIVE_TRY(drive_core::fs_util::create_private_dirs(dir));
  const fs::path link = dir / std::string(name);
  const fs::path staged = dir / fmt::format("{}.tmp-{}", name, drive_core::uuid_v4_simple());
  // The link is made under a unique temporary name and then renamed over the old one, so the named
  // link never goes missing in between; on failure the temporary name is removed and the failing
  // call's errno is reported.
  if (::symlink(target.c_str(), staged.c_str()) != 0 || ::rename(staged.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected(drive_core::Error::from_errno(err));
  }
  return link;
}

}  // namespace

drive_core::Result<MappedDrive> mapped_drive(std::string_view drive_letter) {
  drive_core::mount::SpawnProcessRunner runner(drive_core::mount::SpawnProcessRunner::beside_executable());
  DRIVE_TRY_DECLARE(auto listed, runner.run("net", {"use"}));
  if (listed.exit_code != 0) {
    return drive_core::fail("net use failed: {}", drive_core::trim_white_space(listed.standard_error));
  }
  const auto unc = drive_core::mount::listed_unc(listed.standard_output, drive_letter);
  const auto server = unc ? drive_core::mount::server_url_of_unc(*unc) : std::nullopt;
  if (!server || !server->starts_with("http://")) {
    return drive_core::fail("{} is not mapped", drive_core::trim_white_space(drive_letter));
  }
  // GVfs names WebDAV over plain HTTP "dav".
  const std::string location = "dav" + server->substr(4) + "/";

  // GIO gives a local path only when GVfs exposes the location through FUSE; otherwise the
  // token-bearing location is returned for the file manager.
  GFile* file = g_file_new_for_uri(location.c_str());
  char* local = g_file_get_path(file);
  g_object_unref(file);
  if (!local) return MappedDrive{location, false};
  const fs::path target(local);
  g_free(local);
  DRIVE_TRY_DECLARE(auto link, link_to(target, letter_name(drive_letter)));
  char* uri = g_filename_to_uri(link.c_str(), nullptr, nullptr);
  MappedDrive out{uri ? uri : "", true};
  g_free(uri);
  return out;
}

}  // namespace corvane
