#pragma once
// The program's settings record and its file "config.json" in the per-user
// data folder.
//
// Plain value; the shell keeps the one live record behind its own lock.
// load() never fails (defaults, with a WARN on target drive_core::config,
// when the file is unreadable or invalid); save() replaces the file whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "paths.hpp"

namespace drive_core {

std::string_view default_slabsmith_connection();
std::string_view default_taglio_connection();

struct AppConfig {
  std::string api_base_url;
  std::optional<std::string> company_id;
  std::string mount_point;
  std::uint16_t webdav_port = 17817;
  std::optional<std::string> cache_dir;
  bool auto_mount = false;
  std::optional<std::string> company_name;
  std::optional<std::string> user_email;
  bool imessage_enabled = false;              // carried in the file only
  std::vector<std::string> imessage_handles;  // carried in the file only
  bool slabsmith_enabled = false;
  std::string slabsmith_connection;
  std::string slabsmith_storage;
  bool taglio_enabled = false;
  std::string taglio_connection;
  bool lt3raptor_enabled = false;

  // The official API, "R:", 17817, cache_dir = the per-user data folder,
  // connectors off with their default connection strings.
  static AppConfig defaults(const Paths& paths);

  // The settings file's record, or the defaults when it is missing (no log),
  // unreadable ("failed to read config at {}: {}") or invalid
  // ("invalid config at {}: {}"). The file is never written here; the
  // temporary file of a save that a crash cut short is removed.
  static AppConfig load(const Paths& paths);

  // Writes the record to the settings file, creating its folder (0700). The
  // old file survives any failure. A file there (not a folder) that cannot
  // be read as settings is first renamed to "config.json.unreadable-{UTC time}" (WARN
  // "config at {} could not be read; kept it as {} before saving the
  // settings"). Error contexts: "create config dir {}", "keep unreadable
  // config {}", "write config {}".
  Result<void> save(const Paths& paths) const;

  // The folder of a company's offline cache: cache_dir / name, or the
  // per-user data folder / name when cache_dir is none.
  std::filesystem::path data_dir(const Paths& paths, std::string_view name) const;

  bool operator==(const AppConfig&) const = default;
};

// The per-user data folder and "config.json".
std::filesystem::path config_path(const Paths& paths);

// The file's text form: two-space pretty JSON, keys in declared order,
// absent values as null, no line break at the end.
std::string encode_config(const AppConfig& config);

// Reads a settings text (object or array form). Errors name the field and
// give line and column.
Result<AppConfig> decode_config(std::string_view text);

}  // namespace drive_core
