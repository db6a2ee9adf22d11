/*
 * Queries and pokes a program's top-level window through Xlib. find walks the root's direct
 * children, keeps those whose _NET_WM_PID equals the pid, then compares the window name with the
 * title. viewable reads the map state, and request_close sends the close request a window manager
 * would, flushing it at once.
 */
#include "x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::testing {

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {}

XDisplay::~XDisplay() {
  if (display_) XCloseDisplay(display_);
}

XDisplay::Window XDisplay::find(pid_t pid, const std::string& title) {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  // With no window manager, top-level windows are direct children of the root, so one level is
  // searched. A failed query answers 0.
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
  const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads one 32-bit CARDINAL. Xlib hands format-32 data back as longs, hence the unsigned long
    // read.
    if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    // Property data is freed for every child, matched or not.
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

bool XDisplay::viewable(Window w) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
}

void XDisplay::request_close(Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, w, False, NoEventMask, &event);
  // Xlib buffers requests, so without the flush the message might not reach the server before the
  // test checks the window.
  XFlush(display_);
}

}  // namespace corvane::testing
