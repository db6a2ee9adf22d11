#pragma once
// Logging: one spdlog logger per target ("drive_core::config", ...), all
// writing to standard output through shared sinks.
//
// init_logging() installs the output sink (colour unless NO_COLOR is set to a
// non-empty value) and
// applies the SPDLOG_LEVEL filter; call it once at start-up. Until then, and
// in tests, loggers write nowhere unless a capture sink is attached.
// Thread-safe: loggers may be fetched and used from any thread.
//
// Never pass a token, password, device code, Authorization header or
// connection-string secret to a logger.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace drive_core {

// Every target of the program, the shell's included; nothing logs under
// another name.
namespace log_target {
inline constexpr std::string_view kConfig = "drive_core::config";
inline constexpr std::string_view kSync = "drive_core::sync";
inline constexpr std::string_view kWebdavServer = "drive_core::webdav::server";
// The local server's start, the drive mapping's attempts and the unmount.
inline constexpr std::string_view kMount = "drive_core::vfs::mount";
// The shell: the seed of the drive tree after a mount, the start-up
// auto-mount and the server watchdog, the connector runs, sign-out and
// session expiry, commands and background tasks.
inline constexpr std::string_view kShell = "zellow_drive_lib";
inline constexpr std::string_view kTray = "zellow_drive_lib::tray";
inline constexpr std::string_view kNotify = "zellow_drive_lib::notify";
}  // namespace log_target

// Whether the console writes colour escape codes, given the value of
// NO_COLOR (null when unset): only a non-empty value turns colour off.
bool console_colour_wanted(const char* no_color);

// The logger of a target, created on first use with the shared sinks.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Installs the standard-output sink and the SPDLOG_LEVEL filter.
// Returns false when logging was already initialised.
bool init_logging();

// One captured log event.
struct LogEvent {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
};

// Records every event of every target while alive (tests). Not nestable.
class LogCapture {
 public:
  // `on_event`, when given, also sees each event as it is logged, on the
  // logging thread (a test reads what else holds at that moment).
  explicit LogCapture(std::function<void(const LogEvent&)> on_event = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEvent> events() const;
  // Everything captured, one "LEVEL target: text" line per event.
  std::string dump() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace drive_core
