/*
 * Pure decisions for the window's web engine: log wording for a process end, whether to reload
 * after it, and whether to draw on the CPU.
 */
#include "page_engine_rules.hpp"

namespace corvane {

std::string_view describe(PageProcessEnd end) {
  switch (end) {
    case PageProcessEnd::Crashed: return "crashed";
    case PageProcessEnd::ExceededMemoryLimit: return "went over its memory limit";
    case PageProcessEnd::EndedOnRequest: return "was ended";
  }
  return "ended";
}

// With the limit at 3, the first three ends in a row reload and the fourth stops.
bool load_page_again(int ends_since_loaded) { return ends_since_loaded <= kPageLoadsWithoutSuccess; }

bool draw_without_gpu(const DisplayGraphics& graphics) {
  if (graphics.software_gl_forced || !graphics.render_node) return true;
  return graphics.x11 && !graphics.direct_rendering;
}

}  // namespace corvane
