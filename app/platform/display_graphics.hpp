#pragma once
// What the desktop's display offers for drawing, read from the running
// display (GDK's default one), /dev/dri and the environment. Call on the
// GTK main thread after gtk_init.

#include "page_engine_rules.hpp"

namespace corvane {

DisplayGraphics probe_display_graphics();

}  // namespace corvane
