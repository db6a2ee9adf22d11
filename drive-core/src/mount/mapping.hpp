#pragma once
// The drive-mapping commands: look at, make and remove the mapping of the
// loopback WebDAV server with "net", clear the loopback credential with
// "cmdkey", prepare a folder mount point, and keep the mount log.
//
// Each operation blocks its caller while its child process runs; none takes
// a lock. Texts of the system (mount points, UNC paths) pass as argv only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "paths.hpp"
#include "mount/process_runner.hpp"

namespace drive_core::mount {

// "\\{host}@{port}\{path}" (or "\\{host}\{path}" without a port) of a server
// URL, every "/" of the path written "\".
std::string unc_path(std::string_view server_url);

// The server URL of a UNC path, the inverse of unc_path():
// "\\{host}@{port}\{path}" gives "http://{host}:{port}/{path}" with every
// "\" of the path written "/". None when the text does not begin with
// "\\" and a host.
std::optional<std::string> server_url_of_unc(std::string_view unc);

// Whether a "net use" listing shows the mount point: a trimmed line that
// begins with it, or contains it between two blanks (trailing "\" of the
// mount point ignored; bytes compared exactly).
bool listing_shows(std::string_view listing, std::string_view mount_point);

// The UNC path that a "net use" listing shows on the line of the mount
// point (as listing_shows() finds it): its first word that begins with
// "\\". None when no such line holds one.
std::optional<std::string> listed_unc(std::string_view listing, std::string_view mount_point);

// Whether the mount point is a drive letter: "R:" once blanks around it
// and trailing "\" are removed.
bool is_drive_letter(std::string_view mount_point);

// True when "net use" lists the mount point; every failure is false.
bool is_drive_mapped(ProcessRunner& runner, std::string_view mount_point);

// The loopback WebDAV server a drive is mapped to. Its server URL is
// "http://127.0.0.1:{port}/drive/{token}" (webdav::mount_prefix); the token
// is the server's secret.
struct LoopbackServer {
  std::uint16_t port = 0;
  std::string token;
};

// Starts the redirector (outcome ignored), then maps the mount point to the
// server: "net use {mount point} - /persistent:no" with the UNC path of the
// server URL, which holds the token, on standard input. Errors: the
// system's text when "net" cannot be started, else "net use {mount point}
// {UNC} failed: {output and error, trimmed}"; the text is logged and shown,
// so its UNC path has "***" for the token, and so has the detail wherever
// "net" echoed the token.
Result<void> map_drive(ProcessRunner& runner, const LoopbackServer& server, std::string_view mount_point);

// Removes the mapping when there is one. Errors: the system's text, or
// "net use /delete failed: {standard error}".
Result<void> unmap_drive(ProcessRunner& runner, std::string_view mount_point);

// Removes a stored credential of 127.0.0.1; every outcome is ignored.
void clear_loopback_credentials(ProcessRunner& runner);

// A drive letter ("R:", blanks and trailing "\" aside) needs nothing; a
// folder mount point is created with its parents when missing. Errors:
// "mount path exists but is not a directory: {}", "failed to create mount
// parent {}: {}", "failed to create mount directory {}: {}".
Result<void> ensure_mount_dir(std::string_view mount_point);

// "[{%Y-%m-%d %H:%M:%S.mmm local time}] {text}\n".
std::string mount_log_line(std::chrono::system_clock::time_point when, std::string_view text);

// Appends one line to "mount.log" in the per-user data folder; nothing is
// written without a home folder, and every failure is ignored.
void append_mount_log(const Paths& paths, std::string_view text);

}  // namespace drive_core::mount
