#pragma once
// The desktop program's start-up and event loop on Linux.
//
// run_desktop, in order: without `allow_automation`, removes the engine's
// inspector variables (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER)
// from the environment, so the engine opens no inspector; installs the
// logger (a second logger stops start-up); takes the single-instance guard
// "{identifier}" in $XDG_RUNTIME_DIR (when private; else in the data
// folder), or hands the arguments to the running instance and returns 0;
// loads the embedded page files on a thread with an 8 MiB stack that the
// caller joins at once (a corrupt file: message on standard error, exit code
// 101); starts GTK, builds the window "main" (shown), runs `setup` and then
// the main loop until DesktopContext::exit is called; returns that exit
// code. A failed setup stops start-up with its message on standard error.
// SIGTERM and SIGINT, once the loop runs, are handed to `on_quit` as a
// Quit would be. Losing the X display (the X server ends, as at logout)
// runs `on_display_lost` and ends the process with exit code 1. Everything
// here runs on the process main thread (later starts are read on the
// guard's thread and handed to on_second_start on the main thread).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "page_window.hpp"

namespace corvane {

class DesktopContext {
 public:
  virtual ~DesktopContext() = default;
  virtual PageWindow& window() = 0;
  // Ends the main loop; run_desktop returns `code`. Any thread.
  virtual void exit(int code) = 0;
};

struct DesktopHooks {
  std::string identifier = "com.zellow.drive";
  // Lets the engine's automation (WebDriver) drive the window's page; see
  // PageWindow. Test builds only.
  bool allow_automation = false;
  // Runs one command of the page (main thread).
  PageWindow::CommandHandler on_command;
  // Opens an http(s) address for the page.
  PageWindow::UrlOpener open_url;
  // Called once when the window exists, before the loop runs.
  std::function<drive_core::Result<void>(DesktopContext&)> setup;
  // A later start handed its arguments over (main thread).
  std::function<void(DesktopContext&, const std::vector<std::string>&)> on_second_start;
  // SIGTERM or SIGINT arrived (main thread): end the program as Quit does.
  // Without it the loop ends at once with exit code 0.
  std::function<void(DesktopContext&)> on_quit;
  // Runs once the loop has ended, while the window still exists.
  std::function<void()> on_exit;
  // The connection to the X display broke. Runs on the thread that met it
  // (normally the main thread, inside the toolkit, so the loop and the
  // window are gone for good and must not be touched); when it returns, the
  // process ends at once with exit code 1, without destructors.
  std::function<void()> on_display_lost;
};

int run_desktop(int argc, char** argv, DesktopHooks hooks);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for
// it. False when the thread cannot be created.
bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace corvane
