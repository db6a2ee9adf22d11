#pragma once
// The one way work reaches the GTK main thread: the thread that owns GLib's
// default main context and runs the main loop.
//
// run_on_main_loop() runs `work` at once when called on that thread, and
// otherwise queues it for the loop (g_main_context_invoke_full, default
// priority). queue_on_main_loop() always queues it, for work that must not
// run inside the caller (an object's own signal handler destroying it).
// Any thread. Work queued after the loop has ended never runs.

#include <functional>

namespace corvane {

void run_on_main_loop(std::function<void()> work);
void queue_on_main_loop(std::function<void()> work);

}  // namespace corvane
