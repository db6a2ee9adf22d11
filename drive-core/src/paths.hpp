#pragma once
// Where the program keeps its files, as one injectable value.
//
// The real value comes from the environment (Paths::from_environment); tests
// build one over temporary folders. Plain value, no I/O beyond construction.

#include <filesystem>
#include <optional>

namespace drive_core {

struct Paths {
  // The user's profile (home) folder; none when it cannot be found.
  std::optional<std::filesystem::path> home;
  // The system temp folder.
  std::filesystem::path temp;
  // Root of per-user application packages (XDG data home).
  std::filesystem::path packages_root;

  // $HOME, else the password database; temp_directory_path(); $XDG_DATA_HOME,
  // else ~/.local/share.
  static Paths from_environment();

  // All three under one folder (tests): home = root/"home", temp = root/"tmp",
  // packages_root = root/"home"/".local"/"share".
  static Paths under(const std::filesystem::path& root);

  // The per-user data folder: ".zellow" in the home folder, or the relative
  // path ".zellow" when there is no home folder.
  std::filesystem::path data_dir() const;
};

}  // namespace drive_core
