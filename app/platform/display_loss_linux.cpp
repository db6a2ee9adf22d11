// Kept out of unity builds: Xlib's macros (None, Status, Bool...) must not
// reach other sources.
#include "display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "log.hpp"

namespace corvane {
namespace {

// Set once, before the display can be lost.
std::function<void()>* lost_action = nullptr;

// Must not return: Xlib would end the process itself, skipping `action`.
int on_display_lost(Display*) {
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  if (entered.test_and_set()) {
    for (;;) ::pause();
  }
  auto log = drive_core::logger(drive_core::log_target::kShell);
  log->warn("lost the connection to the display; ending");
  if (lost_action && *lost_action) (*lost_action)();
  log->flush();
  std::_Exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> action) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
  lost_action = new std::function<void()>(std::move(action));  // lives as long as the process
  XSetIOErrorHandler(on_display_lost);
}

}  // namespace corvane
