#pragma once
// The desktop program's start-up and event loop on Linux.
//
// run_desktop, in order: without `allow_automation`, removes the engine's
// inspector variables (WEBKIT_INSPECTOR_SERVER, WEBKIT_INSPECTOR_HTTP_SERVER)
// from the environment, so the engine opens no inspector; installs the
// logger (a second logger stops start-up); takes the single-instance name
// "{identifier}-{uid}", or hands the arguments to the running instance and
// returns 0; loads the embedded page files on a thread with an 8 MiB stack
// that the caller joins at once (a corrupt file: message on standard error,
// exit code 101); starts GTK, builds the window "main" (shown), runs `setup`
// and then the main loop until DesktopContext::exit is called; returns that
// exit code. A failed setup stops start-up with its message on standard
// error.
// Everything here runs on the process main thread.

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
  // Runs once the loop has ended, while the window still exists.
  std::function<void()> on_exit;
};

int run_desktop(int argc, char** argv, DesktopHooks hooks);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for
// it. False when the thread cannot be created.
bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace corvane
