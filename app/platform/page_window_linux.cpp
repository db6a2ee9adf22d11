/*
 * Builds and runs the program's WebKitGTK window around a shared Impl handed to GLib callbacks.
 * The "corvane" scheme handler serves page files. Policy and create handlers keep the view on our
 * page. The bridge handler parses page messages and answers them through PendingReply. Process-end
 * and load signals drive the reload count. Replies and emit() may come from other threads and are
 * posted to the main loop before they touch WebKit; the destructor marks Impl dead and disconnects
 * handlers pointing at it before destroying the window.
 */
#include "page_window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <vector>

#include "log.hpp"
#include "main_loop.hpp"
#include "display_graphics.hpp"
#include "page_bridge.hpp"
#include "page_engine_rules.hpp"
#include "tray_linux.hpp"

namespace corvane {

using drive_core::Result;
using nlohmann::json;

// Held by shared_ptr so emit() can keep a weak reference; GLib callbacks get the raw pointer as
// user data.
struct PageWindow::Impl {
  std::shared_ptr<const PageAssets> assets;
  CommandHandler on_command;
  UrlOpener open_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Cleared by the destructor; scripts queued by emit() check it before touching the view.
  std::atomic<bool> alive{true};
  std::function<void()> on_close;
  // Ends of the page's web process since the page last finished loading.
  int ends_since_loaded = 0;
};

namespace {

bool is_our_page(const char* uri) { return uri && std::string_view(uri).rfind("corvane://app/", 0) == 0; }

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<PageWindow::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is passed on as the empty path.
  PageResponse answer = respond_to_page_path(*impl->assets, path ? path : "");
  GInputStream* stream =
      g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  // Only status 200 gets "OK"; every other status is sent with "Not Found".
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, std::string(answer.content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The content policy header is added only when the answer carries one. Every answer is marked
  // no-store, so the engine keeps no cached copy.
  if (!answer.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(answer.content_security_policy).c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops this function's own references once the request has been finished with the response.
  g_object_unref(response);
  g_object_unref(stream);
}

// Returning TRUE means this handler decided. FALSE leaves the engine's default in place, which
// also covers response decisions.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (!is_our_page(webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // the default: use
}

// Returning null tells the engine no new view was made, so requests for a new window get nothing.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// An automation session gets the one view there is, whatever kind of
// browsing context it asks for: the page never opens another.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<PageWindow::Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // Connected per session, since each automation session emits its own create-web-view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
}

// The engine's own entries that stay in a right-click menu: editing and
// spelling in the page's fields. Navigation (Back, Forward, Stop, Reload),
// link, image, media and inspector entries mean nothing in this window.
bool kept_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR: return true;
    default: return false;
  }
}

// Trims the engine's menu to the kept entries, with no separator at either
// end or twice in a row; shows no menu when nothing is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Items are gathered first and removed after the walk, so the list is never changed while it is
  // being read.
  std::vector<WebKitContextMenuItem*> drop;
  bool after_entry = false;  // a kept entry precedes, so a separator may follow
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // A separator is dropped when no kept entry precedes it or one is already pending. Otherwise
      // it is held until a kept entry shows it sits between two. Example: Back, sep, Copy, sep,
      // sep, Paste, sep, Reload leaves Copy, sep, Paste.
      if (!after_entry || pending_separator) drop.push_back(item);
      else pending_separator = item;
    } else if (kept_in_context_menu(webkit_context_menu_item_get_stock_action(item))) {
      after_entry = true;
      pending_separator = nullptr;
    } else {
      drop.push_back(item);
    }
  }
  // A separator still pending has no kept entry after it, so it would trail the menu.
  if (pending_separator) drop.push_back(pending_separator);
  for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
  // Returning TRUE stops the engine from showing any menu.
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

// The program's icon at the sizes desktops ask for.
void set_program_icon(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128}) {
    TrayImage image = program_icon(size);
    // g_bytes_new copies the pixels. The pixbuf reads them as RGBA, 8 bits a channel, with rows of
    // width * 4 bytes.
    GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
    icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                           image.height, image.width * 4));
    g_bytes_unref(bytes);
  }
  gtk_window_set_icon_list(window, icons);
  // Frees the list and drops this function's reference to each pixbuf, after the window has been
  // given them.
  g_list_free_full(icons, g_object_unref);
}

auto shell_log() { return drive_core::logger(drive_core::log_target::kShell); }

PageProcessEnd process_end(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return PageProcessEnd::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return PageProcessEnd::ExceededMemoryLimit;
    // Any other reason is reported as an end on request.
    default: return PageProcessEnd::EndedOnRequest;
  }
}

// The view keeps what the dead process last drew and answers no click: the
// page is loaded again in a new process, with its state from the program.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* impl = static_cast<PageWindow::Impl*>(data);
  // The end is counted before the decision, so the count includes this one. With a limit of 3, the
  // fourth end in a row without a finished load stops reloading.
  const int ends = ++impl->ends_since_loaded;
  const std::string_view what = describe(process_end(reason));
  if (!load_page_again(ends)) {
    shell_log()->error("the window's web process {} again, {} times before the page loaded; not loading it again", what,
                       ends);
    return;
  }
  shell_log()->warn("the window's web process {}; loading the page again", what);
  webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Only a load that reaches FINISHED resets the count, so reloads that end before that keep
  // counting toward the limit.
  if (event == WEBKIT_LOAD_FINISHED) static_cast<PageWindow::Impl*>(data)->ends_since_loaded = 0;
}

gboolean on_close_request(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* impl = static_cast<PageWindow::Impl*>(data);
  if (impl->on_close) impl->on_close();
  else gtk_widget_hide(window);
  // TRUE stops GTK's default handling of delete-event, which would destroy the window.
  return TRUE;  // the window stays alive
}

// Answers one bridge message on the main thread.
struct PendingReply {
  // Holds its own references to the reply and the JS context. finish_reply releases both, so each
  // PendingReply must go through it exactly once.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void finish_reply(PendingReply pending, const Result<json>& result) {
  if (result) {
    // Non-ASCII output is allowed here because JavaScriptCore parses this text rather than running
    // it as script source; invalid UTF-8 is replaced rather than thrown on.
    std::string text = result->dump(-1, ' ', false, json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(pending.context, text.c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    // An error reaches the page as a rejection of its promise, carrying this message.
    webkit_script_message_reply_return_error_message(pending.reply, result.error().message().c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<PageWindow::Impl*>(data);
  // References are taken first, so every path below, the refusal included, can end in
  // finish_reply.
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  // Checks the view's current URI, so a message posted while some other document is loaded is
  // refused.
  if (!is_our_page(webkit_web_view_get_uri(impl->view))) {
    finish_reply(pending, drive_core::fail("commands are only accepted from the Corvane Drive page"));
    return TRUE;
  }
  // The script posts JSON text. Any non-string value is parsed as empty text and ends as a
  // BadMessage.
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  BridgeMessage message = parse_bridge_message(text ? text : "");
  g_free(text);
  if (auto* bad = std::get_if<BadMessage>(&message)) {
    finish_reply(pending, drive_core::fail("{}", bad->reason));
  } else if (auto* open = std::get_if<OpenUrlMessage>(&message)) {
    if (!openable_url(open->url)) {
      finish_reply(pending, drive_core::fail("only http and https addresses can be opened"));
    } else {
      // The opener runs synchronously on the main thread, and its Result becomes the reply: null
      // on success, its error otherwise.
      Result<void> opened = impl->open_url(open->url);
      finish_reply(pending, opened ? Result<json>(json(nullptr)) : Result<json>(std::unexpected(opened.error())));
    }
  } else {
    auto& invoke = std::get<InvokeMessage>(message);
    // The flag lets only the first call of the Reply count; later calls return at once. Because
    // the handler may answer from any thread, finish_reply is posted to the main loop.
    auto once = std::make_shared<std::atomic<bool>>(false);
    PageWindow::Reply answer = [pending, once](Result<json> result) {
      if (once->exchange(true)) return;
      run_on_main_loop([pending, result = std::move(result)] { finish_reply(pending, result); });
    };
    impl->on_command(invoke.command, std::move(invoke.args), std::move(answer));
  }
  // TRUE: this handler takes charge of the reply, including replies finished later.
  return TRUE;
}

}  // namespace

PageWindow::PageWindow(std::shared_ptr<const PageAssets> assets, CommandHandler on_command, UrlOpener open_url,
                       bool allow_automation)
    : impl_(std::make_shared<Impl>()) {
  impl_->assets = std::move(assets);
  impl_->on_command = std::move(on_command);
  impl_->open_url = std::move(open_url);

  // An ephemeral context keeps no website data on disk between runs.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The scheme handler gets the raw Impl pointer and no destroy notify.
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve_page_file, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The engine then treats the page's own scheme as secure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());

  impl_->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_user_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
  // The signal detail must match kBridgeHandlerName, or messages reach no handler.
  g_signal_connect(impl_->content, "script-message-with-reply-received::corvane", G_CALLBACK(on_bridge_message),
                   impl_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(
      impl_->content, std::string(kBridgeHandlerName).c_str(), nullptr);

  // Only with automation allowed does the context accept sessions; each started session is given
  // this view.
  if (allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), impl_.get());
  }
  impl_->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", impl_->content,
                                   "is-controlled-by-automation", allow_automation ? TRUE : FALSE, nullptr));
  // The view holds the context now; this drops the reference taken by
  // webkit_web_context_new_ephemeral.
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  // The display is probed once, at construction.
  if (draw_without_gpu(probe_display_graphics())) {
    // A software GL renderer's faults took the page's process down.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    shell_log()->info("no GPU on this display: the window draws without hardware acceleration");
  }
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // These three handlers need no Impl and are connected with null data, so the destructor's
  // disconnect by data leaves them in place; they go away with the view.
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(impl_->view, "create", G_CALLBACK(refuse_new_view), nullptr);
  g_signal_connect(impl_->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), "Corvane Drive");
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), 440, 720);
  set_program_icon(GTK_WINDOW(impl_->window));
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(on_close_request), impl_.get());
  gtk_widget_show(GTK_WIDGET(impl_->view));

  // The first load starts last, after every handler is connected, so its load events and process
  // ends are all seen.
  webkit_web_view_load_uri(impl_->view, std::string(kPageUrl).c_str());
}

PageWindow::~PageWindow() {
  // Set first, so an emit() script already queued on the main loop finds the window dead.
  impl_->alive = false;
  // Removes the handlers whose data is this Impl, on both the content manager and the view, before
  // the widgets go away.
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  gtk_widget_destroy(impl_->window);
  // Drops the reference taken by webkit_user_content_manager_new.
  g_object_unref(impl_->content);
}

void PageWindow::show() {
  gtk_widget_show(impl_->window);
  // Deiconifying before present brings a minimised window back up as well as giving it the focus.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void PageWindow::hide() { gtk_widget_hide(impl_->window); }

void PageWindow::set_close_handler(std::function<void()> on_close) { impl_->on_close = std::move(on_close); }

bool PageWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

void PageWindow::emit(std::string event, json payload) {
  std::weak_ptr<Impl> weak = impl_;
  // The script text is built on the calling thread. Only the evaluation hops to the main loop,
  // holding a weak reference so a queued call never keeps Impl alive.
  std::string script = emit_script(event, payload);
  run_on_main_loop([weak, script = std::move(script)] {
    auto impl = weak.lock();
    if (!impl || !impl->alive) return;
    // No callback is given, so the script's result and any error it raises are ignored.
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

GtkWidget* PageWindow::window() const { return impl_->window; }
WebKitWebView* PageWindow::view() const { return impl_->view; }

}  // namespace corvane
