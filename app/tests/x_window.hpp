#pragma once
// The X server's view of a program's top-level window, for tests under a
// virtual display without a window manager. Kept apart because Xlib's
// macros clash with other headers. One thread.

#include <sys/types.h>

#include <string>

typedef struct _XDisplay Display;

namespace corvane::testing {

class XDisplay {
 public:
  using Window = unsigned long;

  // Opens $DISPLAY; open() tells whether that worked.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  bool open() const { return display_ != nullptr; }

  // The top-level window titled `title` that process `pid` made; 0 when none.
  Window find(pid_t pid, const std::string& title);
  // Mapped, with every ancestor mapped.
  bool viewable(Window w);
  // What a window manager sends when a person clicks the close button:
  // WM_PROTOCOLS with WM_DELETE_WINDOW.
  void request_close(Window w);

 private:
  Display* display_;
};

}  // namespace corvane::testing
