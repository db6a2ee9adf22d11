/*
 * Keeps the XDG autostart entry for the current user. for_current_user picks the config folder and
 * reads this process's executable from /proc/self/exe. enable renders the entry text, quoting the
 * executable for the Exec line, and writes it whole. disable removes the file and is_enabled
 * checks that it exists; all file errors come back as Io errors with the entry's path.
 */
#include "autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "fs_util.hpp"

namespace corvane {

namespace fs = std::filesystem;
using drive_core::Error;
using drive_core::ErrorKind;
using drive_core::Result;

AutoStart::AutoStart(fs::path entry_file, fs::path executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

AutoStart AutoStart::for_current_user(const std::string& identifier, const std::string& product_name) {
  fs::path config;
  // XDG_CONFIG_HOME counts only when set, non-empty and absolute; otherwise HOME/.config is used,
  // and a missing HOME leaves the relative ".config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = fs::path(home ? home : "") / ".config";
  }
  std::error_code ec;
  // When the link cannot be read, exe stays empty, and enable later fails with "the program's own
  // path is unknown".
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  AutoStart entry(config / "autostart" / (identifier + ".desktop"), exe);
  entry.name_ = product_name;
  return entry;
}

std::string quote_exec_argument(const std::string& argument) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // Bare only when non-empty and free of reserved characters: "/opt/corvane/drive" stays as is,
  // while "/opt/my drive" becomes "\"/opt/my drive\"", and an empty argument becomes "\"\"".
  if (!argument.empty() && argument.find_first_of(kReserved) == std::string::npos) {
    quoted = argument;
  } else {
    quoted = "\"";
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // Entry-value escaping: a backslash is written twice; "%" starts a field
  // code unless doubled.
  std::string out;
  // Second pass: the argument a$b, quoted as "a\$b", is written as "a\\$b", and 50% becomes 50%%.
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

Result<std::string> render_autostart_entry(const fs::path& executable, const std::string& name) {
  const std::string exe = executable.string();
  // Bytes are read as unsigned, so UTF-8 bytes at 0x80 and above pass; only C0 controls and DEL
  // stop the entry.
  for (unsigned char c : exe) {
    if (c < 0x20 || c == 0x7f) return drive_core::fail("program path {} cannot go into an autostart entry", exe);
  }
  if (exe.empty()) return drive_core::fail("the program's own path is unknown");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         name +
         "\n"
         "Exec=" +
         quote_exec_argument(exe) +
         " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<void> AutoStart::enable() const {
  DRIVE_TRY_DECLARE(std::string text, render_autostart_entry(executable_, name_));
  std::error_code ec;
  // An existing folder is no error, so enabling twice succeeds.
  fs::create_directories(entry_file_.parent_path(), ec);
  if (ec)
    return drive_core::fail(
        Error(ErrorKind::Io, ec.message()).context("create autostart folder " + entry_file_.parent_path().string()));
  return drive_core::with_context(drive_core::fs_util::write_file_replacing(entry_file_, text),
                                  "write autostart entry " + entry_file_.string());
}

Result<void> AutoStart::disable() const {
  std::error_code ec;
  // A missing file gives no error code, so disabling an absent entry succeeds.
  fs::remove(entry_file_, ec);
  if (ec)
    return drive_core::fail(
        Error(ErrorKind::Io, ec.message()).context("remove autostart entry " + entry_file_.string()));
  return {};
}

Result<bool> AutoStart::is_enabled() const {
  std::error_code ec;
  // A missing file is false with no error; only a failed check, such as a denied folder, fails.
  bool exists = fs::exists(entry_file_, ec);
  if (ec)
    return drive_core::fail(Error(ErrorKind::Io, ec.message()).context("read autostart entry " + entry_file_.string()));
  return exists;
}

}  // namespace corvane
