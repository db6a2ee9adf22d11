#include "publish.hpp"

#include "status.hpp"
#include "tray.hpp"

namespace corvane {

void publish_status(App& app) {
  auto status = build_status_snapshot(app);
  if (status) (void)app.platform().emit(kStatusChangedEvent, status->to_json());
  refresh_tray(app);
}

}  // namespace corvane
