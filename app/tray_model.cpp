/*
 * Pure functions from a status snapshot to what the tray shows, with no state of their own.
 * tray_tooltip, status_colour and menu_states each read the snapshot, and paint_status_square
 * draws a coloured square into an RGBA buffer. tray_update combines them, painting copies of the
 * icon and its other sizes so the originals stay plain.
 */
#include "tray_model.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace corvane {

std::vector<TrayMenuItem> tray_menu() {
  auto item = [](std::string id, std::string label, bool enabled = true) {
    return TrayMenuItem{std::move(id), std::move(label), enabled, false};
  };
  // One value serves every separator: empty id and label, told apart by the separator flag.
  const TrayMenuItem separator{"", "", true, true};
  // Unmount starts disabled; every other item starts enabled.
  return {item("show", "Open Corvane Drive"),
          item("open_mount", "Open Mount Folder"),
          separator,
          item("mount", "Mount Drive"),
          item("unmount", "Unmount Drive", false),
          item("sync", "Sync Now"),
          separator,
          item("logout", "Sign Out"),
          separator,
          item("quit", "Quit")};
}

// Precedence is signed out, then syncing, then the online and mounted flags. An error phase
// changes only the colour, not the tooltip.
std::string tray_tooltip(const StatusSnapshot& s) {
  if (!s.logged_in) return std::string(kDisconnectedTooltip);
  if (s.sync_phase == "syncing") {
    // A detail such as "Downloading Jobs" replaces the generic "Syncing…" text.
    return fmt::format("Corvane Drive \u2014 {}", s.sync_detail.empty() ? "Syncing\u2026" : s.sync_detail);
  }
  if (s.online && s.mounted) {
    return fmt::format("Corvane Drive \u2014 {} \u00b7 {}", s.mount_point, s.last_sync_human);
  }
  if (s.online) return fmt::format("Corvane Drive \u2014 {} \u00b7 Sign in & mount", s.company_name);
  return "Corvane Drive \u2014 Offline (pinned folders only)";
}

std::optional<Rgb> status_colour(const StatusSnapshot& s) {
  if (!s.logged_in) return std::nullopt;
  // Error is checked before syncing, so an error phase shows red even while syncing. No colour
  // when signed out means no square is painted.
  if (s.sync_phase == "error") return Rgb{239, 68, 68};
  if (s.sync_phase == "syncing") return Rgb{59, 130, 246};
  if (s.online && s.mounted) return Rgb{34, 197, 94};
  if (s.online) return Rgb{234, 179, 8};
  return Rgb{156, 163, 175};
}

TrayMenuStates menu_states(const StatusSnapshot& s) {
  // Open Mount Folder and Unmount need a mount, Mount needs none, and all five need a signed-in
  // state.
  return TrayMenuStates{.open_mount = s.logged_in && s.mounted,
                        .mount = s.logged_in && !s.mounted,
                        .unmount = s.logged_in && s.mounted,
                        .sync = s.logged_in,
                        .logout = s.logged_in};
}

void paint_status_square(RgbaImage& image, Rgb colour, double scale) {
  // At scale 1 the side is 6 and the inset 8; at scale 0.5 the side is 3 and the inset 4. The max
  // keeps the side at least one pixel.
  const auto side = static_cast<std::uint32_t>(std::max(1L, std::lround(6 * scale)));
  const auto inset = side + static_cast<std::uint32_t>(std::max(0L, std::lround(2 * scale)));
  // When the image is no wider than the inset, the square starts at column 0 and the loop bounds
  // below clip it.
  const std::uint32_t left = image.width > inset ? image.width - inset : 0;
  const std::uint32_t top = image.height > inset ? image.height - inset : 0;
  // A buffer shorter than width·height·4 is left untouched rather than written past its end.
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) return;
  for (std::uint32_t y = top; y < top + side && y < image.height; ++y) {
    for (std::uint32_t x = left; x < left + side && x < image.width; ++x) {
      std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
      image.pixels[i] = colour.r;
      image.pixels[i + 1] = colour.g;
      image.pixels[i + 2] = colour.b;
      image.pixels[i + 3] = 255;
    }
  }
}

TrayUpdate tray_update(const drive_core::Result<StatusSnapshot>& status, const std::optional<RgbaImage>& icon,
                       const std::vector<RgbaImage>& sizes) {
  TrayUpdate update;
  // A failed snapshot gives only the plain tooltip, with no image and no menu states.
  if (!status) {
    update.tooltip = std::string(kPlainTooltip);
    return update;
  }
  update.tooltip = tray_tooltip(*status);
  if (icon) {
    const auto colour = status_colour(*status);
    RgbaImage copy = *icon;
    // The base icon uses the painter's default scale.
    if (colour) paint_status_square(copy, *colour);
    update.icon = std::move(copy);
    for (const RgbaImage& size : sizes) {
      RgbaImage sized = size;
      // The scale is the size's width over the base width; for example, 64 over 32 gives 2, so a
      // 12-pixel square from column 48. The width check avoids dividing by zero.
      if (colour && icon->width > 0) paint_status_square(sized, *colour, double(size.width) / icon->width);
      update.icon_sizes.push_back(std::move(sized));
    }
  }
  update.items = menu_states(*status);
  return update;
}

}  // namespace corvane
