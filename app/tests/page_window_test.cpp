// The window with the embedded page in WebKitGTK, under a virtual display
// (xvfb-run) and a private D-Bus session. The page is driven through its own
// bridge; commands are answered by a recording handler.
#include "page_window.hpp"

#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "display_graphics.hpp"
#include "log.hpp"
#include "page_bridge.hpp"
#include "page_engine_rules.hpp"

namespace corvane {
namespace {

using nlohmann::json;

// Runs the main loop until `done` holds. The bound only ends a test that
// would wait forever: a loaded machine starts WebKit under the sanitizers
// slowly.
template <typename Fn>
bool run_until(Fn done) {
  // The 120-second bound only fails a test that would otherwise hang; a normal wait ends as soon
  // as `done` holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE makes the iteration non-blocking, so `done` is re-checked even when no event comes.
    // The 2 ms sleep keeps the loop from spinning.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The value of an async function body run in the page, as JSON text.
std::string page_eval(PageWindow& window, const std::string& body) {
  // The callback fills this in on the main loop, and the function waits until `done` before
  // reading `text`.
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The body runs inside an async function whose awaited result is passed through JSON.stringify.
  // A string therefore comes back quoted (e.g. "\"Drive mounted\"") and a boolean bare ("true"). A
  // thrown error becomes "script error: …", so a comparison fails and shows the message.
  webkit_web_view_call_async_javascript_function(
      window.view(), ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          o->text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          o->text = std::string("script error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        o->done = true;
      },
      &out);
  EXPECT_TRUE(run_until([&] { return out.done; }));
  return out.text;
}

// The get_state answer. `mounted` is the only field that varies. The tests read it through the
// status title: "Drive mounted" when true, the company_name value when false.
json snapshot(bool mounted) {
  return json{{"logged_in", true},
              {"mounted", mounted},
              {"mount_point", "R:"},
              {"api_base_url", "https://api.zellow.cloud/api/v1"},
              {"company_name", "Marble Works"},
              {"user_email", "ann@marbleworks.example"},
              {"pinned_paths", json::array()},
              {"cache_usage_human", ""},
              {"auto_start", false},
              {"auto_mount", true},
              {"online", true},
              {"sync_phase", "idle"},
              {"sync_detail", ""},
              {"sync_done", 0},
              {"sync_total", 0},
              {"last_sync_human", "Synced just now"},
              {"app_version", "1.0.21"}};
}

class PageWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto assets = PageAssets::load(embedded_page_files());
    ASSERT_TRUE(assets);
    window_ = std::make_unique<PageWindow>(
        std::make_shared<const PageAssets>(std::move(*assets)),
        [this](const std::string& command, json args, PageWindow::Reply reply) {
          calls_.push_back({command, args});
          // The lambda copies mounted_ when the call arrives, so a later change to mounted_
          // affects only later get_state calls.
          if (command == "get_state") {
            // Answered from another thread, as the shell's runtime does.
            std::thread([reply, m = mounted_] { reply(snapshot(m)); }).detach();
          } else if (command == "list_drive_folders") {
            reply(json::array({json{{"name", "Projects"}, {"path", "Projects"}}}));
          } else if (command == "check_for_update") {
            reply(json{{"update_available", false}});
          } else {
            // The failure's message is what the page's catch receives, e.g. "unknown command
            // format_disk".
            reply(drive_core::fail("unknown command {}", command));
          }
        },
        [this](const std::string& url) -> drive_core::Result<void> {
          opened_.push_back(url);
          return {};
        });
    window_->show();
    // The page's check_for_update call is taken as proof that its script ran. Every test starts
    // after it.
    ASSERT_TRUE(run_until([&] { return count("check_for_update") == 1; })) << "the page started";
  }

  int count(const std::string& command) const {
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.first == command; }));
  }

  std::unique_ptr<PageWindow> window_;
  std::vector<std::pair<std::string, json>> calls_;
  std::vector<std::string> opened_;
  bool mounted_ = true;
};

TEST_F(PageWindowTest, ThePageLoadsFromTheEmbeddedFilesAndTalksThroughTheBridge) {
  EXPECT_STREQ(webkit_web_view_get_uri(window_->view()), "corvane://app/index.html");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_->window())), "Corvane Drive");
  int w = 0, h = 0;
  gtk_window_get_default_size(GTK_WINDOW(window_->window()), &w, &h);
  EXPECT_EQ(w, 440);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(page_eval(*window_, "return document.getElementById('status-title').textContent"), "\"Drive mounted\"");
  EXPECT_EQ(page_eval(*window_, "return getComputedStyle(document.body).backgroundColor"), "\"rgb(11, 18, 32)\"")
      << "the stylesheet applies";
  // The page's second command carries a null path.
  EXPECT_EQ(calls_.at(1).second, json({{"path", nullptr}}));

  // An event reaches the page, which asks for the state again.
  mounted_ = false;
  // The payload holds markup only to show that it arrives as data; the page answers any
  // status-changed by asking for the state again. Because mounted_ is now false, the new snapshot
  // changes the title.
  window_->emit("status-changed", json{{"logged_in", "</script><script>alert(1)</script>"}});
  ASSERT_TRUE(run_until([&] { return count("get_state") == 2; }));
  EXPECT_TRUE(run_until([&] {
    return page_eval(*window_, "return document.getElementById('status-title').textContent") == "\"Marble Works\"";
  }));
  window_->emit("update-progress", json{{"downloaded", 5}, {"total", 10}});
  // 5 of 10 bytes shows as "Downloading 50%".
  EXPECT_EQ(page_eval(*window_, "return document.getElementById('update-btn').textContent"), "\"Downloading 50%\"");
}

TEST_F(PageWindowTest, ErrorsUnknownCommandsAndBadMessagesAreAnsweredAsErrors) {
  // A handler failure reaches the page as a rejected promise whose message is the error's text.
  const std::string unknown = page_eval(*window_,
                                        "try { await window.corvaneBridge.invoke('format_disk', {}); return 'ran'; }"
                                        " catch (e) { return String(e && e.message || e); }");
  EXPECT_EQ(unknown, "\"unknown command format_disk\"");
  // Posts straight to WebKit's message handler with an array as args. The bridge rejects it before
  // calling the handler, so no "x" is recorded.
  const std::string bad = page_eval(
      *window_,
      "try { await "
      "window.webkit.messageHandlers.corvane.postMessage('{\"kind\":\"invoke\",\"command\":\"x\",\"args\":[1]}');"
      " return 'ran'; } catch (e) { return String(e && e.message || e); }");
  EXPECT_EQ(bad, "\"command arguments must be an object\"");
  EXPECT_EQ(count("x"), 0);
  // The bridge refuses the file: address with its own message. Only the https address reaches the
  // opener.
  const std::string file_url =
      page_eval(*window_,
                "try { await window.corvaneBridge.openUrl('file:///etc/passwd'); return 'opened'; }"
                " catch (e) { return String(e && e.message || e); }");
  EXPECT_EQ(file_url, "\"only http and https addresses can be opened\"");
  EXPECT_EQ(page_eval(*window_, "await window.corvaneBridge.openUrl('https://app.zellow.cloud/device'); return 'ok'"),
            "\"ok\"");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://app.zellow.cloud/device"});
}

TEST_F(PageWindowTest, ThePageCannotLeaveOpenWindowsOrRunInlineScript) {
  // window.open yields null, and neither this nor the href change moves the view off index.html.
  EXPECT_EQ(page_eval(*window_, "return window.open('https://example.com/') === null"), "true");
  page_eval(*window_, "location.href = 'https://example.com/'; return 1");
  page_eval(*window_, "document.querySelector('a') || 1; return 1");
  EXPECT_STREQ(webkit_web_view_get_uri(window_->view()), "corvane://app/index.html");
  // The injected inline script never runs because the page's policy allows scripts only from
  // 'self'. The 50 ms wait gives it the chance to run if the policy were missing.
  EXPECT_EQ(page_eval(*window_,
                      "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                      " document.body.append(s); await new Promise(r => setTimeout(r, 50));"
                      " return window.__inline === undefined"),
            "true")
      << "the content policy arrived with the page";
}

TEST_F(PageWindowTest, OtherPathsOfOurSchemeAnswer404AndClosingHides) {
  // An unknown path of the page's own scheme loads as a 404 response, not as an error page or as
  // index.html.
  webkit_web_view_load_uri(window_->view(), "corvane://app/secrets.txt");
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(window_->view()); }));
  ASSERT_TRUE(run_until([&] {
    WebKitWebResource* main = webkit_web_view_get_main_resource(window_->view());
    WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
    return response && webkit_uri_response_get_status_code(response) == 404;
  }));

  // A synthetic GDK_DELETE on the window's GdkWindow, as a window manager sends on close. The
  // event keeps a reference to the window that gdk_event_free drops, hence the g_object_ref.
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_->window())));
  gtk_main_do_event(close);
  gdk_event_free(close);
  // The window is hidden rather than destroyed, so show() brings it back.
  EXPECT_FALSE(window_->visible()) << "closing hides";
  window_->show();
  EXPECT_TRUE(window_->visible());
}

// The engine's web processes that are children of this one.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ..."; comm is cut to 15 characters.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    // After ')' come the state letter and then the parent pid. Zombies are skipped so that a
    // killed but not yet reaped process is not counted.
    std::istringstream(line.substr(close + 1)) >> state >> ppid;
    if (ppid == ::getpid() && comm.starts_with("WebKitWebProc") && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// A web process that dies (here killed, as a fault in the renderer does)
// leaves no frozen window: the page is loaded again in a new process, asks
// for the state and answers, and the end is logged.
TEST_F(PageWindowTest, APageWhoseWebProcessDiesIsLoadedAgain) {
  const std::vector<pid_t> before = web_processes();
  ASSERT_EQ(before.size(), 1u) << "the page's web process";
  drive_core::LogCapture capture;
  // Counting get_state calls before the kill lets the test see the reloaded page's first call.
  // With mounted_ false, the new answer changes the title, which proves the new page handled it.
  const int states = count("get_state");
  mounted_ = false;
  ASSERT_EQ(::kill(before[0], SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return count("get_state") > states; })) << "the page did not come back";
  EXPECT_TRUE(run_until([&] {
    return page_eval(*window_, "return document.getElementById('status-title').textContent") == "\"Marble Works\"";
  }));
  // The killed process is gone and a different one has replaced it.
  EXPECT_NE(web_processes(), before);
  EXPECT_THAT(capture.dump(), ::testing::HasSubstr("the window's web process crashed; loading the page again"));
}

// Under a virtual X display (this test's Xvfb) there is no direct
// rendering: the window draws without the GPU.
TEST_F(PageWindowTest, OnAVirtualDisplayTheWindowDrawsWithoutTheGpu) {
  const DisplayGraphics graphics = probe_display_graphics();
  EXPECT_TRUE(graphics.x11);
  EXPECT_FALSE(graphics.direct_rendering) << "Xvfb offers no DRI";
  // The probe's result is applied to the view: on Xvfb, hardware acceleration is set to NEVER.
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(window_->view())),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

TEST(PageEngineRules, ThePageIsLoadedAgainUntilItFailsToLoadThreeTimesInARow) {
  // load_page_again takes the count of consecutive ends: 1 and 3 load again, 4 and 9 do not.
  for (auto [ends, again] : std::initializer_list<std::pair<int, bool>>{{1, true}, {3, true}, {4, false}, {9, false}}) {
    EXPECT_EQ(load_page_again(ends), again) << ends;
  }
}

TEST(PageEngineRules, OnlyADisplayWithADirectlyRenderingGpuDrawsWithIt) {
  const struct {
    const char* display;
    DisplayGraphics graphics;
    bool without_gpu;
  } cases[] = {
      {"Xvfb on a machine with a GPU", {.x11 = true, .direct_rendering = false, .render_node = true}, true},
      {"Xvfb without a GPU", {.x11 = true, .direct_rendering = false, .render_node = false}, true},
      {"an X desktop with DRI", {.x11 = true, .direct_rendering = true, .render_node = true}, false},
      {"a Wayland desktop", {.x11 = false, .direct_rendering = false, .render_node = true}, false},
      {"a Wayland desktop without a render node", {.x11 = false, .render_node = false}, true},
      {"software GL asked for",
       {.x11 = true, .direct_rendering = true, .render_node = true, .software_gl_forced = true},
       true},
  };
  // GPU drawing is kept only for X with direct rendering, or for Wayland with a render node, and
  // forcing software GL overrides both.
  for (const auto& c : cases) EXPECT_EQ(draw_without_gpu(c.graphics), c.without_gpu) << c.display;
}

TEST_F(PageWindowTest, TheWindowCarriesTheProgramsIcon) {
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW(window_->window()));
  ASSERT_NE(icons, nullptr) << "no window icon";
  bool has_32 = false;
  // Some icon in the list must be 32 pixels wide; other sizes may be present.
  for (GList* l = icons; l; l = l->next) has_32 = has_32 || gdk_pixbuf_get_width(GDK_PIXBUF(l->data)) == 32;
  g_list_free(icons);
  EXPECT_TRUE(has_32);
}

// The right-click menu the engine offers, as the action of each entry (a
// separator is NO_ACTION), after the window has had its say; `shown` is
// false when the window showed no menu at all.
struct MenuOutcome {
  // The entries left after the window's handler edited the menu, separators as NO_ACTION.
  std::vector<WebKitContextMenuAction> actions;
  // The negation of the handler's return: TRUE from the handler means no menu is shown.
  bool shown = true;
  bool operator==(const MenuOutcome&) const = default;
};

// Builds a menu from `offered` and emits "context-menu" the way WebKit would, then reads back what
// the handler left.
MenuOutcome right_click(WebKitWebView* view, const std::vector<WebKitContextMenuAction>& offered) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (WebKitContextMenuAction action : offered) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  // An empty hit-test result, created directly since no real click took place.
  auto* hit = static_cast<WebKitHitTestResult*>(g_object_new(WEBKIT_TYPE_HIT_TEST_RESULT, nullptr));
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "context-menu", menu, event, hit, &handled);
  MenuOutcome outcome{{}, !handled};
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    outcome.actions.push_back(webkit_context_menu_item_is_separator(item)
                                  ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                  : webkit_context_menu_item_get_stock_action(item));
  }
  g_object_unref(hit);
  gdk_event_free(event);
  g_object_unref(menu);
  return outcome;
}

TEST_F(PageWindowTest, RightClickOffersOnlyEditingNeverNavigation) {
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  // A menu of only navigation is suppressed. Inspect Element and its leading separator are
  // dropped. Navigation entries go, and separators are merged and trimmed at the ends.
  const struct {
    const char* where;
    std::vector<WebKitContextMenuAction> offered;
    MenuOutcome want;
  } cases[] = {
      {"the page's background",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {{}, false}},
      {"a text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep,
         WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
        true}},
      {"selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, sep, WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, sep,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
       {{WEBKIT_CONTEXT_MENU_ACTION_COPY, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(right_click(window_->view(), c.offered), c.want) << c.where;
  }
}

TEST(PageBridge, EmitScriptsCarryPayloadsAsInertAsciiJson) {
  EXPECT_EQ(emit_script("status-changed", json{{"a", "</script>\u2028é"}}),
            "window.__corvaneEmit && window.__corvaneEmit(\"status-changed\", "
            "{\"a\":\"</script>\\u2028\\u00e9\"});");
  // An invalid UTF-8 byte is replaced by U+FFFD instead of failing the emit.
  EXPECT_EQ(emit_script("x", json(std::string("\xff"))),
            "window.__corvaneEmit && window.__corvaneEmit(\"x\", \"\\ufffd\");");
}

TEST(PageBridge, OnlyWebAddressesOpen) {
  for (auto [url, ok] :
       std::initializer_list<std::pair<const char*, bool>>{{"https://app.zellow.cloud/device?code=X", true},
                                                           {"HTTP://example.com", true},
                                                           {"file:///etc/passwd", false},
                                                           {"javascript:alert(1)", false},
                                                           {"https:///nohost", false},
                                                           {"https://a.example/\nb", false},
                                                           {"", false},
                                                           {"ftp://a.example", false}}) {
    // Only http and https with a host open, the scheme matched in any case. Control characters
    // such as a newline, an empty string and other schemes are refused.
    EXPECT_EQ(openable_url(url), ok) << url;
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  // GTK must be initialized before any window or web view is created, and it removes its own
  // options from argv before gtest parses the rest.
  gtk_init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
