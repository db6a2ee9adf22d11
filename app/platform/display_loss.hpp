#pragma once
// What happens when the connection to the X display breaks (the X server
// ends, as at logout). The toolkit's own handler ends the process on the
// spot, which would leave the drive mapped to a server that no longer runs.
//
// watch_display_loss() replaces it, once the toolkit has opened the display
// (after gtk_init), with one that logs a WARN line (target
// zellow_drive_lib), runs `action` on the thread that met the loss, and
// then ends the process at once with exit code 1, without destructors. A
// second thread that meets the loss meanwhile waits for the first to end
// the process. Nothing is done on a display other than X11. Main thread.

#include <functional>

namespace corvane {

void watch_display_loss(std::function<void()> action);

}  // namespace corvane
