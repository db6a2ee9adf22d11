#include "publish.hpp"

#include <optional>
#include <vector>

#include "status.hpp"
#include "sync/engine.hpp"
#include "tray_model.hpp"

namespace corvane {
namespace {

// The icon and its other sizes are painted only for a snapshot that holds.
void show_on_tray(App& app, const drive_core::Result<StatusSnapshot>& status) {
  std::optional<RgbaImage> icon;
  std::vector<RgbaImage> sizes;
  if (status) {
    icon = app.platform().default_icon();
    sizes = app.platform().icon_sizes();
  }
  app.platform().update_tray(tray_update(status, icon, sizes));
}

// What became of a damaged offline cache is told once by notification (the
// status keeps saying it meanwhile); shown once the session lock is let go.
void tell_cache_news(App& app) {
  const std::optional<drive_core::sync::Notice> notice = app.state().session.with(
      [](const EngineRef& engine) { return engine ? engine->take_cache_notice() : std::nullopt; });
  if (notice) app.notify(notice->title, notice->body);
}

}  // namespace

void publish_status(App& app) {
  tell_cache_news(app);
  const auto status = build_status_snapshot(app);
  if (status) (void)app.platform().emit(kStatusChangedEvent, status->to_json());
  show_on_tray(app, status);
}

void refresh_tray(App& app) { show_on_tray(app, build_status_snapshot(app)); }

}  // namespace corvane
