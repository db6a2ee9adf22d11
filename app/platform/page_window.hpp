#pragma once
// The program's window "main": a GTK window titled "Corvane Drive", 440 by
// 720, holding a WebKitGTK view of our page.
//
// The page is served only from the "corvane" scheme out of the embedded
// files (PageAssets), with its Content-Type and content policy; any other
// path answers 404. The view never leaves our page: navigation elsewhere
// and new windows are refused. The page reaches the program only through
// the bridge (page_bridge.hpp); a message from anything but our page is
// answered with an error and runs nothing.
//
// With `allow_automation` the view is built for the engine's own automation
// (WebDriver through WebKitWebDriver, reached over the engine's remote
// inspector address in WEBKIT_INSPECTOR_SERVER): an automation session
// that asks for a browsing context gets this window's view, with our page
// in it. Only a test build of the program sets it; the shipped program
// refuses every automation session.
//
// The window carries the program's icon. A right click shows only the
// engine's editing entries (cut, copy, paste, select all, spelling), and no
// menu where there are none: never Back, Forward, Stop or Reload.
//
// When the page's web process ends (a crash, the memory limit), the window
// logs it and loads the page again, until it has ended a few times in a row
// without the page loading (page_engine_rules.hpp). On a display without a
// GPU (a virtual X display, no render node) it draws without hardware
// acceleration, whose software renderer took that process down.
//
// Thread affinity: construct, show, hide and destroy on the GTK main
// thread. emit() and the Reply handed to the command handler may be called
// from any thread; they hop to the main thread. Closing the window only
// hides it.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "page_assets.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace corvane {

// The address of our page.
inline constexpr std::string_view kPageScheme = "corvane";
inline constexpr std::string_view kPageUrl = "corvane://app/index.html";

class PageWindow {
 public:
  // Answers one command call; callable once, from any thread.
  using Reply = std::function<void(drive_core::Result<nlohmann::json>)>;
  // Runs one command of the page. Called on the main thread.
  using CommandHandler = std::function<void(const std::string& command, nlohmann::json args, Reply reply)>;
  // Opens an http(s) address in the desktop's browser.
  using UrlOpener = std::function<drive_core::Result<void>(const std::string& url)>;

  // Builds the window (not shown yet) and starts loading the page.
  PageWindow(std::shared_ptr<const PageAssets> assets, CommandHandler on_command, UrlOpener open_url,
             bool allow_automation = false);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // Shows the window, un-minimises it and gives it the focus.
  void show();
  void hide();
  bool visible() const;
  // From now on a close request runs `on_close` (main thread) instead of
  // hiding the window; the window stays alive either way.
  void set_close_handler(std::function<void()> on_close);

  // Sends an event with its payload to the page. Any thread.
  void emit(std::string event, nlohmann::json payload);

  GtkWidget* window() const;
  WebKitWebView* view() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvane
