/*
 * Both calls box the work on the heap; GLib runs it once through run_once and frees it through
 * destroy_work when the source is destroyed.
 */
#include "main_loop.hpp"

#include <glib.h>

namespace corvane {
namespace {

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

void run_on_main_loop(Work work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new Work(std::move(work)), destroy_work);
}

void queue_on_main_loop(Work work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new Work(std::move(work)), destroy_work);
}

}  // namespace corvane
