// The program's window with its embedded page, and a stand-in for the rest
// of the program: every command the page invokes and every address it opens
// is passed to a test's fake shell over HTTP, and its answer goes back to the
// page. The page tests drive this window in WebKitGTK through the engine's
// WebDriver, as they drive the same page in Chromium.
//
//   WEBKIT_INSPECTOR_SERVER=127.0.0.1:PORT page_host SHELL_URL
//
// SHELL_URL (http://127.0.0.1:N) answers POST /invoke {command, args} and
// POST /open {url} with {ok: true, value} or {ok: false, error}. One command
// is the host's own: "page_host_snapshot" {path} writes a PNG of the whole
// page to path (the engine's WebDriver pictures only the visible part). The
// page counts its unanswered messages in window.__pending, as the Chromium
// tests' bridge does. The window allows the engine's automation; it runs
// until it is killed.
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "page_window.hpp"

namespace {

using nlohmann::json;

// One request to the fake shell; its answer as the program's result.
drive_core::Result<json> ask_shell(const std::string& shell_url, const std::string& target, const json& body) {
  httplib::Client client(shell_url);
  client.set_read_timeout(600);
  httplib::Result r = client.Post(target, body.dump(), "application/json");
  if (!r) return drive_core::fail("the test's shell did not answer");
  json answer = json::parse(r->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return drive_core::fail("the test's shell answered {}", r->body);
  if (answer.value("ok", false)) return answer.value("value", json(nullptr));
  const json& error = answer.contains("error") ? answer["error"] : json(nullptr);
  return drive_core::fail("{}", error.is_string() ? error.get<std::string>() : error.dump());
}

// Counts, in the page, the bridge messages whose answer has not reached the
// page yet, by command ("openUrl" for an address being opened), as
// window.__pending: the test waits on it until the page has its answers,
// whatever the machine's speed. Runs after the bridge's own script, which
// posts through the same handler object.
constexpr const char* kPendingCounter = R"JS((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.corvane;
  if (!handler) return;
  const pending = {};
  window.__pending = pending;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    let key = 'message';
    try {
      const message = JSON.parse(text);
      key = message.kind === 'invoke' ? String(message.command) : 'openUrl';
    } catch (_) {
      // counted as a message of no command
    }
    pending[key] = (pending[key] || 0) + 1;
    return post(text).finally(() => { pending[key] -= 1; });
  };
})();
)JS";

void count_pending_messages(WebKitWebView* view) {
  WebKitUserScript* script = webkit_user_script_new(kPendingCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

// Writes a PNG of the whole document to `path`, then answers.
void snapshot_page(WebKitWebView* view, std::string path, corvane::PageWindow::Reply reply) {
  struct Pending {
    std::string path;
    corvane::PageWindow::Reply reply;
  };
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          pending->reply(drive_core::fail("snapshot: {}", error ? error->message : "failed"));
          if (error) g_error_free(error);
          return;
        }
        const cairo_status_t written = cairo_surface_write_to_png(surface, pending->path.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS) pending->reply(drive_core::fail("snapshot: cannot write the PNG"));
        else pending->reply(json(nullptr));
      },
      new Pending{std::move(path), std::move(reply)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_host SHELL_URL\n");
    return 2;
  }
  const std::string shell_url = argv[1];
  gtk_init(&argc, &argv);
  auto assets = corvane::PageAssets::load(corvane::embedded_page_files());
  if (!assets) {
    std::fprintf(stderr, "page files: %s\n", assets.error().chain().c_str());
    return 1;
  }
  WebKitWebView* view = nullptr;
  corvane::PageWindow window(
      std::make_shared<const corvane::PageAssets>(std::move(*assets)),
      [shell_url, &view](const std::string& command, json args, corvane::PageWindow::Reply reply) {
        if (command == "page_host_snapshot") {
          snapshot_page(view, args.value("path", ""), std::move(reply));
          return;
        }
        // Answers may be held back by the test: each call waits on a thread
        // of its own, and the page goes on meanwhile.
        std::thread([shell_url, command, args = std::move(args), reply = std::move(reply)] {
          reply(ask_shell(shell_url, "/invoke", {{"command", command}, {"args", args}}));
        }).detach();
      },
      [shell_url](const std::string& url) -> drive_core::Result<void> {
        DRIVE_TRY(ask_shell(shell_url, "/open", {{"url", url}}));
        return {};
      },
      /*allow_automation=*/true);
  view = window.view();
  // The page is still on its way (its files are served from this loop).
  count_pending_messages(view);
  window.show();
  gtk_main();
  return 0;
}
