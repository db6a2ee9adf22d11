// Kept out of unity builds: X11's headers define macros (None, Status,
// Bool, ...) that other sources of the library must not see.
#include "display_graphics.hpp"

#include <gdk/gdkx.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace corvane {

DisplayGraphics probe_display_graphics() {
  DisplayGraphics graphics;
  const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  graphics.software_gl_forced = forced != nullptr && *forced != '\0' && std::string_view(forced) != "0";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) graphics.render_node = true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    graphics.x11 = true;
    Display* x = gdk_x11_display_get_xdisplay(display);
    int opcode = 0, event = 0, error = 0;
    graphics.direct_rendering = XQueryExtension(x, "DRI3", &opcode, &event, &error) != 0 ||
                                XQueryExtension(x, "DRI2", &opcode, &event, &error) != 0;
  }
  return graphics;
}

}  // namespace corvane
