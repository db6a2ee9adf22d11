#pragma once
// How the window runs its web engine, as decisions apart from the engine:
// when to load the page again after its web process ended, and when to draw
// without the GPU. page_window_linux.cpp carries them out. Pure functions.

#include <string_view>

namespace corvane {

// Why the page's web process ended, as the engine reports it.
enum class PageProcessEnd { Crashed, ExceededMemoryLimit, EndedOnRequest };

// The words of a log line for it ("crashed", ...).
std::string_view describe(PageProcessEnd end);

// A page whose web process ended is loaded again, in a new process, so the
// window never stays frozen on what it last drew; but after this many ends
// in a row without the page finishing a load, a new start would only end
// the same way, and the window stops trying.
inline constexpr int kPageLoadsWithoutSuccess = 3;

// `ends_since_loaded` counts this end too.
bool load_page_again(int ends_since_loaded);

// What the display offers for drawing.
struct DisplayGraphics {
  bool x11 = false;                 // an X11 display (else Wayland or none)
  bool direct_rendering = false;    // X11: the server offers DRI2 or DRI3
  bool render_node = false;         // a GPU render node (/dev/dri/renderD*) exists
  bool software_gl_forced = false;  // LIBGL_ALWAYS_SOFTWARE is set (not "0")
};

// True when the engine must draw without the GPU: any GL it gets is a
// software renderer (a virtual X display such as Xvfb offers no direct
// rendering; no render node means no GPU), whose faults take the page's
// web process down. A page this small draws well on the CPU.
bool draw_without_gpu(const DisplayGraphics& graphics);

}  // namespace corvane
