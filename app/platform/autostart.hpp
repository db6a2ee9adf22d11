#pragma once
// Start at login: an XDG autostart entry ("{identifier}.desktop" in the
// user's autostart folder) that runs the program with "--minimized".
//
// enable writes the entry whole (atomic replace), disable removes it
// (removing a missing entry succeeds), is_enabled reports whether it
// exists. Blocking file work; thread-safe as far as the file system is.

#include <filesystem>
#include <string>

#include "error.hpp"

namespace corvane {

class AutoStart {
 public:
  AutoStart(std::filesystem::path entry_file, std::filesystem::path executable);

  // $XDG_CONFIG_HOME (else ~/.config) / "autostart" / "{identifier}.desktop",
  // running the executable of this process.
  static AutoStart for_current_user(const std::string& identifier, const std::string& product_name);

  drive_core::Result<void> enable() const;
  drive_core::Result<void> disable() const;
  drive_core::Result<bool> is_enabled() const;

  const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path executable_;
  std::string name_ = "Corvane Drive";
};

// The entry's text. Exec is the executable, quoted by the desktop-entry
// rules, followed by "--minimized". Fails for a path with a control
// character, which an entry cannot carry.
drive_core::Result<std::string> render_autostart_entry(const std::filesystem::path& executable,
                                                       const std::string& name);

// One Exec argument quoted by the desktop-entry rules and escaped as an
// entry value ("%" doubled).
std::string quote_exec_argument(const std::string& argument);

}  // namespace corvane
