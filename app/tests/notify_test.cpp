// Runs inside its own D-Bus session (dbus-run-session): first with no
// notification service, then with python3-dbusmock's notification daemon.
#include "notify.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

// Passed to posix_spawn so the daemon inherits this process's environment, including the session
// bus address that dbus-run-session sets.
extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Asks the bus daemon whether any connection owns the notification name; answers false when no
// session bus is reachable or when the call fails or exceeds its 2000 ms time-out.
bool notification_service_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.Notifications"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  // Stays FALSE when the call gives no reply.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // g_bus_get_sync handed over a reference, released here.
  g_object_unref(bus);
  return owned;
}

// Runs dbusmock's notification template as a child process that writes each call it receives to
// the given log file.
class MockDaemon {
 public:
  explicit MockDaemon(const fs::path& log) {
    std::string log_arg = log.string();
    const char* argv[] = {"python3",       "-m",   "dbusmock", "--template", "notification_daemon", "-l",
                          log_arg.c_str(), nullptr};
    // On a failed spawn pid_ becomes -1, so the destructor has nothing to kill.
    if (posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  // Terminates the daemon and reaps it, so it is gone before the next test starts its own.
  ~MockDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const {
    // Starting Python takes a moment, and many on a loaded machine: the
    // name appears on the bus when it is up. The bound only ends a test
    // whose daemon never comes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The name is polled every 50 ms.
    while (std::chrono::steady_clock::now() < end) {
      if (notification_service_present()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Reads the whole file; gives an empty string when it cannot be opened.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DesktopNotifier, WithoutAServiceAnswersTheReasonAndWithOneShowsTitleAndBody) {
  ASSERT_FALSE(notification_service_present()) << "run this test inside dbus-run-session";
  DesktopNotifier notifier("Corvane Drive");
  auto refused = notifier.show("Sync issue", "drive path not found");
  ASSERT_FALSE(refused);
  // The refusal names the service it looked for.
  EXPECT_NE(refused.error().message().find("Notifications"), std::string::npos) << refused.error().message();

  // The process id in the name keeps concurrent runs from writing to one log.
  const fs::path log = fs::temp_directory_path() / ("corvane-notify-" + std::to_string(::getpid()) + ".log");
  MockDaemon daemon(log);
  ASSERT_TRUE(daemon.ready());
  // The same notifier now finds the daemon that appeared after it was built, so the service is
  // looked up on each show.
  EXPECT_TRUE(notifier.show("Corvane Drive mounted", "Open files at R:"));
  EXPECT_TRUE(notifier.show("Signed out", "Your Corvane Drive session expired. Please sign in again."));
  const std::string calls = read_all(log);
  // Title and body appear quoted side by side in the daemon's log of the call.
  EXPECT_NE(calls.find("\"Corvane Drive mounted\" \"Open files at R:\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"Signed out\" \"Your Corvane Drive session expired. Please sign in again.\""),
            std::string::npos)
      << calls;
  // The name given to the notifier is sent as the first argument of Notify.
  EXPECT_NE(calls.find("Notify \"Corvane Drive\""), std::string::npos) << calls;
  fs::remove(log);
}

// The daemon reads bodies as markup (it advertises "body-markup"): a text
// from the service reaches it escaped, so it shows as it is.
TEST(DesktopNotifier, TextsReachAMarkupReadingServiceEscaped) {
  const fs::path log = fs::temp_directory_path() / ("corvane-notify-markup-" + std::to_string(::getpid()) + ".log");
  MockDaemon daemon(log);
  ASSERT_TRUE(daemon.ready());
  DesktopNotifier notifier("Corvane Drive");
  EXPECT_TRUE(notifier.show("Sync <issue> & more", "<b>Drive</b> is down <img src=\"x.png\"/> & out"));
  const std::string calls = read_all(log);
  // Each of <, > and & in the title arrives as its markup entity.
  EXPECT_NE(calls.find("Sync &lt;issue&gt; &amp; more"), std::string::npos) << calls;
  EXPECT_NE(calls.find("&lt;b&gt;Drive&lt;/b&gt; is down &lt;img src=&quot;x.png&quot;/&gt; &amp; out"),
            std::string::npos)
      << calls;
  fs::remove(log);
}

}  // namespace
}  // namespace corvane
