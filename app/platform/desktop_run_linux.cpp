#include "desktop_run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <optional>

#include "display_loss.hpp"
#include "log.hpp"
#include "main_loop.hpp"
#include "paths.hpp"
#include "single_instance.hpp"

namespace corvane {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The engine serves its remote inspector (our page and its bridge, to any
// local user over TCP) at an address named by one of these.
constexpr const char* kEngineInspectorVariables[] = {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

class GtkDesktopContext final : public DesktopContext {
 public:
  explicit GtkDesktopContext(std::unique_ptr<PageWindow> window)
      : window_(std::move(window)), loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~GtkDesktopContext() override { g_main_loop_unref(loop_); }

  PageWindow& window() override { return *window_; }

  void exit(int code) override {
    exit_code_ = code;
    g_main_loop_quit(loop_);  // thread-safe
  }

  int run() {
    g_main_loop_run(loop_);
    return exit_code_;
  }

 private:
  std::unique_ptr<PageWindow> window_;
  GMainLoop* loop_;
  std::atomic<int> exit_code_{0};
};

}  // namespace

bool run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto trampoline = [](void* data) -> void* {
    (*static_cast<const std::function<void()>*>(data))();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

namespace {

// The single-instance guard, or nothing when this start was handed to a
// running instance (`handed_over`). A guard that cannot be had is logged and
// the program runs without it.
std::unique_ptr<SingleInstance> acquire_guard(const DesktopHooks& hooks, const std::vector<std::string>& args,
                                              bool& handed_over) {
  handed_over = false;
  const auto folder =
      single_instance_folder(std::getenv("XDG_RUNTIME_DIR"), drive_core::Paths::from_environment().data_dir());
  auto acquired = folder ? SingleInstance::acquire(*folder, hooks.identifier, args)
                         : drive_core::Result<SingleInstance::Outcome>(std::unexpected(folder.error()));
  if (!acquired) {
    drive_core::logger(drive_core::log_target::kShell)
        ->warn("running without the single-instance guard: {}", acquired.error().chain());
    return nullptr;
  }
  if (std::holds_alternative<SingleInstance::HandedOver>(*acquired)) {
    handed_over = true;
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<SingleInstance>>(*acquired));
}

// The desktop session ending or a kill: the same ending as Quit, so the
// drive is unmounted and the exit code is 0.
struct QuitWatch {
  GtkDesktopContext* context;
  DesktopHooks* hooks;
};

gboolean on_quit_signal(gpointer data) {
  auto* w = static_cast<QuitWatch*>(data);
  if (w->hooks->on_quit) {
    w->hooks->on_quit(*w->context);
  } else {
    w->context->exit(0);
  }
  return G_SOURCE_CONTINUE;
}

// Sets the program up in its window's context and runs the main loop until
// it ends; then lets go of the guard and runs the exit hook.
int run_main_loop(GtkDesktopContext& context, DesktopHooks& hooks, std::unique_ptr<SingleInstance> guard) {
  // Later starts are taken (and answered) on the guard's thread at once and
  // handed to this loop, which runs them once it runs.
  if (guard) {
    guard->serve([&context, &hooks](std::vector<std::string> handed) {
      if (!hooks.on_second_start) return;
      // Queued, never invoked: it always runs on the loop's thread (invoking
      // the context could run it here, whenever the loop does not hold it).
      queue_on_main_loop([&context, &hooks, args = std::move(handed)] { hooks.on_second_start(context, args); });
    });
  }
  QuitWatch quit_watch{&context, &hooks};
  const guint sigterm_source = g_unix_signal_add(SIGTERM, on_quit_signal, &quit_watch);
  const guint sigint_source = g_unix_signal_add(SIGINT, on_quit_signal, &quit_watch);
  int code = 1;
  if (auto ok = hooks.setup ? hooks.setup(context) : drive_core::Result<void>{}; !ok) {
    std::fprintf(stderr, "error while running the application: %s\n", ok.error().chain().c_str());
  } else {
    code = context.run();
  }
  g_source_remove(sigterm_source);
  g_source_remove(sigint_source);
  guard.reset();
  if (hooks.on_exit) hooks.on_exit();
  return code;
}

}  // namespace

int run_desktop(int argc, char** argv, DesktopHooks hooks) {
  // Before any other thread exists, as the environment is not thread-safe.
  if (!hooks.allow_automation) {
    for (const char* name : kEngineInspectorVariables) ::unsetenv(name);
  }
  if (!drive_core::init_logging()) {
    std::fprintf(stderr, "start-up stopped: a logger is already installed\n");
    return 1;
  }
  const std::vector<std::string> args(argv, argv + argc);
  bool handed_over = false;
  std::unique_ptr<SingleInstance> guard = acquire_guard(hooks, args, handed_over);
  if (handed_over) return 0;

  std::optional<drive_core::Result<PageAssets>> assets;
  if (!run_on_sized_thread(kContextStackBytes, [&] { assets = PageAssets::load(embedded_page_files()); })) {
    std::fprintf(stderr, "start-up stopped: the context thread could not be created\n");
    return 1;
  }
  if (!*assets) {
    std::fprintf(stderr, "error while building the application context: %s\n", assets->error().chain().c_str());
    return 101;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running the application: no display\n");
    return 1;
  }
  watch_display_loss(hooks.on_display_lost);
  auto window = std::make_unique<PageWindow>(std::make_shared<const PageAssets>(std::move(**assets)), hooks.on_command,
                                             hooks.open_url, hooks.allow_automation);
  window->show();
  GtkDesktopContext context(std::move(window));
  return run_main_loop(context, hooks, std::move(guard));
}

}  // namespace corvane
