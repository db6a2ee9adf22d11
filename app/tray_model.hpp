#pragma once
// What the tray shows, as pure functions of the status snapshot: the menu,
// the tooltip, the status square's colour and pixels, and the enabled state
// of the menu items. tray.hpp applies them through the platform.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "status.hpp"

namespace corvane {

// The tooltip when the status snapshot failed.
inline constexpr std::string_view kPlainTooltip = "Corvane Drive";
// The tooltip the tray is built with (signed out).
inline constexpr std::string_view kDisconnectedTooltip = "Corvane Drive \u2014 Disconnected";

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The ten entries of the menu, top to bottom, with their enabled state when
// built: show, open_mount, separator, mount, unmount (disabled), sync,
// separator, logout, separator, quit.
std::vector<TrayMenuItem> tray_menu();

// The tooltip of the first matching state: signed out, syncing, online and
// mounted, online and not mounted, offline.
std::string tray_tooltip(const StatusSnapshot& status);

// The status square's colour; none while signed out (the plain icon).
std::optional<Rgb> status_colour(const StatusSnapshot& status);

TrayMenuStates menu_states(const StatusSnapshot& status);

// Paints the 6x6 square 2 pixels in from the right and bottom edges (from
// max(w-8, 0) and max(h-8, 0)), opaque; pixels outside the image are skipped.
// On the icon drawn at `scale` times its default size the square and its
// margin scale with it (rounded; at least one pixel): 12 and 4 at scale 2.
void paint_status_square(RgbaImage& image, Rgb colour, double scale = 1.0);

// The whole refresh: for a failed snapshot the plain tooltip alone; else
// the tooltip, a painted copy of `icon` (when there is one), painted copies
// of the icon's other sizes `sizes` (each square scaled by its width
// against the default icon's) and the states.
TrayUpdate tray_update(const drive_core::Result<StatusSnapshot>& status, const std::optional<RgbaImage>& icon,
                       const std::vector<RgbaImage>& sizes = {});

}  // namespace corvane
