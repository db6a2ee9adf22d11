/*
 * Routes every spdlog logger of the program through one process-wide distributing sink, so the
 * console sink added by init_logging and any LogCapture sink reach loggers whichever came first.
 * logger() looks up or creates a named logger under a mutex. init_logging runs its set-up once per
 * process, and LogCapture attaches a recording sink for its lifetime and raises the global level
 * while it does.
 */
#include "log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace drive_core {
namespace {

// Every logger writes into this one distributing sink, so sinks added later
// (the console at start-up, a capture in tests) reach loggers made earlier.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  // A function-local static, created once and without races on first use.
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  // Lookup and creation happen under one lock, so two threads asking for a new target cannot both
  // create it.
  std::lock_guard lock(registry_mutex());
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  // Takes the registry's level: info, or what SPDLOG_LEVEL says for it.
  spdlog::initialize_logger(made);
  return made;
}

bool console_colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

bool init_logging() {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] {
    first = true;
    spdlog::sink_ptr console;
    // A non-empty NO_COLOR selects the plain sink; an unset or empty one selects the colour sink.
    if (!console_colour_wanted(std::getenv("NO_COLOR"))) {
      console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else {
      console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    }
    // UTC time with microseconds and a literal Z, then the level padded to five characters and
    // coloured between %^ and %$, then the logger's name and the message.
    console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                       spdlog::pattern_time_type::utc));
    shared_sink()->add_sink(console);
    // Applies SPDLOG_LEVEL to the loggers and defaults after the console sink is in place.
    spdlog::cfg::load_env_levels();
  });
  // True only on the call whose lambda ran; every later call returns false.
  return first;
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<LogEvent> events;
  std::function<void(const LogEvent&)> on_event;

 protected:
  // base_sink calls this with its mutex held, so on_event also runs under that lock, on the
  // logging thread.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    events.push_back(LogEvent{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                              std::string(msg.payload.data(), msg.payload.size())});
    if (on_event) on_event(events.back());
  }
  void flush_() override {}

 public:
  std::vector<LogEvent> copy() {
    // Takes the same mutex sink_it_ runs under, so the vector is never copied while an event is
    // being appended.
    std::lock_guard lock(mutex_);
    return events;
  }
};

LogCapture::LogCapture(std::function<void(const LogEvent&)> on_event) : sink_(std::make_shared<Sink>()) {
  sink_->on_event = std::move(on_event);
  shared_sink()->add_sink(sink_);
  // Capture every level, of loggers made before and after, while a test listens.
  spdlog::set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  shared_sink()->remove_sink(sink_);
  // Resets every logger to info, whatever SPDLOG_LEVEL set before the capture.
  spdlog::set_level(spdlog::level::info);
}

std::vector<LogEvent> LogCapture::events() const { return sink_->copy(); }

std::string LogCapture::dump() const {
  std::string out;
  for (const LogEvent& e : events()) {
    auto level = spdlog::level::to_string_view(e.level);
    out += fmt::format("{} {}: {}\n", fmt::string_view(level.data(), level.size()), e.target, e.text);
  }
  return out;
}

}  // namespace drive_core
