/*
 * Reads and writes the settings record as JSON. decode_config parses the text strictly, opens it
 * as a record through a reader keyed by the names in kFields, and pulls each field by its Field
 * index, with fallbacks for fields that may be left out. encode_config writes the same fields in
 * the same order. load first removes the temporary file of a save cut short, then returns the
 * defaults on any failure. save makes the folder, sets aside a present file that does not decode,
 * and only then replaces it.
 */
#include "config.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "fs_util.hpp"
#include "json/fields.hpp"
#include "json/strict.hpp"
#include "log.hpp"
#include "text.hpp"
#include "unreadable_files.hpp"

namespace drive_core {
namespace {

// Each name sits at the position of its Field enumerator below, since the reader's slots are
// looked up by that index: a field added, removed or moved must change both lists, and the array
// size, alike.
constexpr std::array<std::string_view, 16> kFields = {
    "api_base_url",      "company_id",       "mount_point",       "webdav_port",
    "cache_dir",         "auto_mount",       "company_name",      "user_email",
    "imessage_enabled",  "imessage_handles", "slabsmith_enabled", "slabsmith_connection",
    "slabsmith_storage", "taglio_enabled",   "taglio_connection", "lt3raptor_enabled"};
enum Field : std::size_t {
  kApiBaseUrl,
  kCompanyId,
  kMountPoint,
  kWebdavPort,
  kCacheDir,
  kAutoMount,
  kCompanyName,
  kUserEmail,
  kImessageEnabled,
  kImessageHandles,
  kSlabsmithEnabled,
  kSlabsmithConnection,
  kSlabsmithStorage,
  kTaglioEnabled,
  kTaglioConnection,
  kLt3raptorEnabled
};
// The array form must carry at least the values up to "cache_dir".
constexpr std::size_t kMinArrayLength = 5;

using json::RecordReader;
using json::Value;

// The port must be present and an integer within 0..65535: 70000 or -1 gives invalid_value, a text
// gives invalid_type, and the cast comes only after both checks, so it never wraps.
Result<std::uint16_t> read_port(const RecordReader& reader) {
  DRIVE_TRY_DECLARE(Value * v, reader.required(kWebdavPort));
  if (v->kind != Value::Kind::Integer) return std::unexpected(reader.invalid_type(*v, "u16"));
  if (v->integer < 0 || v->integer > 65535) {
    return std::unexpected(reader.invalid_value(*v, "u16"));
  }
  return static_cast<std::uint16_t>(v->integer);
}

// A flag that may be left out (false).
Result<bool> flag_or_false(const RecordReader& reader, std::size_t i) {
  // Only an absent slot defaults; a value that is there goes through as_flag, whose error is
  // returned.
  if (reader.slot(i) == nullptr) return false;
  return reader.as_flag(*reader.slot(i));
}

// A text that may be left out, with its fallback.
Result<std::string> text_or(const RecordReader& reader, std::size_t i, std::string_view fallback) {
  if (reader.slot(i) == nullptr) return std::string(fallback);
  return reader.as_text(*reader.slot(i));
}

// Absent gives an empty list; a present value must be an array of texts, and the first item that
// is not a text stops the read with its error, so no partial list is returned.
Result<std::vector<std::string>> handles(const RecordReader& reader) {
  Value* v = reader.slot(kImessageHandles);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->kind != Value::Kind::Array) return std::unexpected(reader.invalid_type(*v, "a sequence"));
  for (Value& item : v->items) {
    DRIVE_TRY_DECLARE(std::string text, reader.as_text(item));
    out.push_back(std::move(text));
  }
  return out;
}

// Text that is not valid UTF-8 is refused as an Io error, like a failed read, so load logs it as
// unreadable rather than invalid.
Result<std::string> read_file_text(const std::filesystem::path& path) {
  DRIVE_TRY_DECLARE(std::string text, fs_util::read_file(path));
  if (!is_valid_utf8(text)) {
    return std::unexpected(Error(ErrorKind::Io, "stream did not contain valid UTF-8"));
  }
  return text;
}

// A settings file that is there but cannot be read as settings still holds
// what the user set (connector settings, connection strings): before a save
// replaces it, it is kept aside (unreadable_files.hpp) and a WARN says
// where. Once: afterwards the file is the saved, readable one.
Result<void> keep_unreadable_config_aside(const std::filesystem::path& path) {
  // Only a file holds settings; anything else in its place (a folder) makes
  // the save fail as it stands.
  std::error_code ec;
  // status with an error code does not throw; a missing file, or one that cannot be examined, is
  // not a regular file, so nothing is kept and the save goes on.
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec))) return {};
  auto text = read_file_text(path);
  // A file that reads and decodes is left in place for the write to replace.
  if (text && decode_config(*text)) return {};

  DRIVE_TRY_DECLARE(auto kept,
                    with_context(keep_unreadable_aside(path), fmt::format("keep unreadable config {}", path.string())));
  logger(log_target::kConfig)
      ->warn("config at {} could not be read; kept it as {} before saving the settings", path.string(), kept.string());
  return {};
}

}  // namespace

// Also the fallback that decode_config uses when this field is absent.
std::string_view default_slabsmith_connection() {
  return "Server=localhost\\SLABSMITHSQL;Database=SlabSmith;Trusted_Connection=True;"
         "TrustServerCertificate=True";
}

std::string_view default_taglio_connection() {
  return "Server=localhost\\SLABVISION;Database=DBGestag;Integrated Security=SSPI;"
         "TrustServerCertificate=True";
}

// Fields not set here keep the member defaults: optional texts none, flags off, handles and
// storage empty. utf8_lossy turns the data folder's path into text, replacing bytes that are not
// UTF-8.
AppConfig AppConfig::defaults(const Paths& paths) {
  AppConfig c;
  c.api_base_url = build::kOfficialApiBaseUrl;
  c.mount_point = "R:";
  c.webdav_port = 17817;
  c.cache_dir = utf8_lossy(paths.data_dir().string());
  c.slabsmith_connection = default_slabsmith_connection();
  c.taglio_connection = default_taglio_connection();
  return c;
}

std::filesystem::path config_path(const Paths& paths) { return paths.data_dir() / "config.json"; }

std::filesystem::path AppConfig::data_dir(const Paths& paths, std::string_view name) const {
  std::filesystem::path base = cache_dir ? std::filesystem::path(*cache_dir) : paths.data_dir();
  return base / std::filesystem::path(std::string(name));
}

// Fields are read in Field order and the first failure is returned alone, so a record is built
// only when every field passes; the fields read through optional_text, flag_or_false, text_or and
// handles may be absent.
Result<AppConfig> decode_config(std::string_view text) {
  DRIVE_TRY_DECLARE(Value root, json::parse_strict(text));
  json::Source source{text};
  DRIVE_TRY_DECLARE(const RecordReader r, RecordReader::open(root, kFields, "AppConfig", source, kMinArrayLength));

  AppConfig c;
  DRIVE_TRY_ASSIGN(c.api_base_url, r.text(kApiBaseUrl));
  DRIVE_TRY_ASSIGN(c.company_id, r.optional_text(kCompanyId));
  DRIVE_TRY_ASSIGN(c.mount_point, r.text(kMountPoint));
  DRIVE_TRY_ASSIGN(c.webdav_port, read_port(r));
  DRIVE_TRY_ASSIGN(c.cache_dir, r.optional_text(kCacheDir));
  DRIVE_TRY_ASSIGN(c.auto_mount, flag_or_false(r, kAutoMount));
  DRIVE_TRY_ASSIGN(c.company_name, r.optional_text(kCompanyName));
  DRIVE_TRY_ASSIGN(c.user_email, r.optional_text(kUserEmail));
  DRIVE_TRY_ASSIGN(c.imessage_enabled, flag_or_false(r, kImessageEnabled));
  DRIVE_TRY_ASSIGN(c.imessage_handles, handles(r));
  DRIVE_TRY_ASSIGN(c.slabsmith_enabled, flag_or_false(r, kSlabsmithEnabled));
  DRIVE_TRY_ASSIGN(c.slabsmith_connection, text_or(r, kSlabsmithConnection, default_slabsmith_connection()));
  DRIVE_TRY_ASSIGN(c.slabsmith_storage, text_or(r, kSlabsmithStorage, ""));
  DRIVE_TRY_ASSIGN(c.taglio_enabled, flag_or_false(r, kTaglioEnabled));
  DRIVE_TRY_ASSIGN(c.taglio_connection, text_or(r, kTaglioConnection, default_taglio_connection()));
  DRIVE_TRY_ASSIGN(c.lt3raptor_enabled, flag_or_false(r, kLt3raptorEnabled));
  return c;
}

// ordered_json keeps keys in insertion order, which here follows kFields; an absent optional is
// written as null, and dump's false argument keeps non-ASCII text as UTF-8 instead of escapes.
std::string encode_config(const AppConfig& c) {
  using ordered = nlohmann::ordered_json;
  const auto optional = [](const std::optional<std::string>& v) -> ordered {
    return v ? ordered(*v) : ordered(nullptr);
  };
  ordered doc = ordered::object();
  doc["api_base_url"] = c.api_base_url;
  doc["company_id"] = optional(c.company_id);
  doc["mount_point"] = c.mount_point;
  doc["webdav_port"] = c.webdav_port;
  doc["cache_dir"] = optional(c.cache_dir);
  doc["auto_mount"] = c.auto_mount;
  doc["company_name"] = optional(c.company_name);
  doc["user_email"] = optional(c.user_email);
  doc["imessage_enabled"] = c.imessage_enabled;
  doc["imessage_handles"] = c.imessage_handles;
  doc["slabsmith_enabled"] = c.slabsmith_enabled;
  doc["slabsmith_connection"] = c.slabsmith_connection;
  doc["slabsmith_storage"] = c.slabsmith_storage;
  doc["taglio_enabled"] = c.taglio_enabled;
  doc["taglio_connection"] = c.taglio_connection;
  doc["lt3raptor_enabled"] = c.lt3raptor_enabled;
  // Malformed UTF-8 in a text is replaced, never thrown.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

AppConfig AppConfig::load(const Paths& paths) {
  const std::filesystem::path path = config_path(paths);
  // A save cut short by a crash leaves its temporary file beside the file.
  fs_util::remove_orphans(path.parent_path(),
                          [](std::string_view name) { return fs_util::is_replacement_temp_name(name, "config.json"); });
  // Any error from status, a missing file among them, gives the defaults with no log; only a file
  // that is reached but cannot be read or decoded is warned about.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return defaults(paths);

  auto text = read_file_text(path);
  if (!text) {
    logger(log_target::kConfig)->warn("failed to read config at {}: {}", path.string(), text.error().chain());
    return defaults(paths);
  }
  auto decoded = decode_config(*text);
  if (!decoded) {
    logger(log_target::kConfig)->warn("invalid config at {}: {}", path.string(), decoded.error().chain());
    return defaults(paths);
  }
  return std::move(*decoded);
}

Result<void> AppConfig::save(const Paths& paths) const {
  const std::filesystem::path path = config_path(paths);
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    DRIVE_TRY(with_context(fs_util::create_private_dirs(dir), fmt::format("create config dir {}", dir.string())));
  }
  // The file is set aside before the write; if setting it aside fails, save returns that error and
  // the old file stays as it was.
  DRIVE_TRY(keep_unreadable_config_aside(path));
  return with_context(fs_util::write_file_replacing(path, encode_config(*this)),
                      fmt::format("write config {}", path.string()));
}

}  // namespace drive_core
