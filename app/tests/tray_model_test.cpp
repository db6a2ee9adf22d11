// The tray as a pure function of the state: tooltip, status square, menu
// states and the whole refresh.
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray_model.hpp"

namespace corvane {
namespace {

// Builds a snapshot from the four state inputs. Mount point, company name and last-sync text are
// fixed, so each expected tooltip below depends only on those inputs.
StatusSnapshot status(bool logged_in, bool online, bool mounted, std::string phase, std::string detail = "") {
  StatusSnapshot s;
  s.logged_in = logged_in;
  s.online = online;
  s.mounted = mounted;
  s.sync_phase = std::move(phase);
  s.sync_detail = std::move(detail);
  s.mount_point = "R:";
  s.company_name = "Your company";
  s.last_sync_human = "Synced 2 min ago";
  return s;
}

// Each case checks tooltip, colour and menu states together. The cases show the precedence: signed
// out overrides everything, the error phase changes only the colour, and syncing changes both
// tooltip and colour even while offline.
TEST(TrayModel, TooltipColourAndMenuFollowTheState) {
  struct Case {
    StatusSnapshot s;
    std::string tooltip;
    std::optional<Rgb> colour;
    TrayMenuStates items;
  };
  // Positions follow TrayMenuStates: open_mount, mount, unmount, sync, logout. Mounted enables
  // everything but mount, unmounted enables mount, sync and logout, and signed out leaves all five
  // off.
  const TrayMenuStates off{}, mounted{true, false, true, true, true}, unmounted{false, true, false, true, true};
  const std::vector<Case> cases = {
      {status(false, true, false, "idle"), "Corvane Drive \u2014 Disconnected", std::nullopt, off},
      {status(false, false, true, "error"), "Corvane Drive \u2014 Disconnected", std::nullopt, off},
      {status(true, true, false, "syncing"), "Corvane Drive \u2014 Syncing\u2026", Rgb{59, 130, 246}, unmounted},
      {status(true, false, true, "syncing", "Downloading Jobs"), "Corvane Drive \u2014 Downloading Jobs",
       Rgb{59, 130, 246}, mounted},
      {status(true, true, true, "idle"), "Corvane Drive \u2014 R: \u00b7 Synced 2 min ago", Rgb{34, 197, 94}, mounted},
      {status(true, true, true, "error"), "Corvane Drive \u2014 R: \u00b7 Synced 2 min ago", Rgb{239, 68, 68}, mounted},
      {status(true, true, false, ""), "Corvane Drive \u2014 Your company \u00b7 Sign in & mount", Rgb{234, 179, 8},
       unmounted},
      {status(true, false, false, "idle"), "Corvane Drive \u2014 Offline (pinned folders only)", Rgb{156, 163, 175},
       unmounted},
      {status(true, false, true, "error"), "Corvane Drive \u2014 Offline (pinned folders only)", Rgb{239, 68, 68},
       mounted},
  };
  for (const Case& c : cases) {
    // Adds the expected tooltip to any failure message from the three checks below.
    SCOPED_TRACE(c.tooltip);
    EXPECT_EQ(tray_tooltip(c.s), c.tooltip);
    EXPECT_EQ(status_colour(c.s), c.colour);
    EXPECT_EQ(menu_states(c.s), c.items);
  }
}

// The square at the icon's default size (scale 1), and on the same icon
// drawn larger or smaller for a scaled screen, where it keeps its place.
TEST(TrayModel, TheSquareSitsTwoPixelsInFromTheCorner) {
  // Expected placement of the painted square, traced from paint_status_square. The side is
  // lround(6·scale), and the inset from the right and bottom edges is the side plus
  // lround(2·scale).
  struct Case {
    std::uint32_t width, height;
    double scale;
    std::uint32_t first_column, first_row, side;  // of the square, clipped to the image
  };
  // At 32 and scale 1, the side is 6 and the inset 8, giving columns 24..29. A 6-wide image is
  // narrower than the inset, so the square starts at column 0. A 3x3 image is painted whole
  // because the square is clipped. At 22/32 ≈ 0.69, the side rounds to 4 and the inset to 5, so
  // the square starts at 17.
  for (const Case& c : std::vector<Case>{{32, 32, 1, 24, 24, 6},
                                         {16, 16, 1, 8, 8, 6},
                                         {6, 20, 1, 0, 12, 6},
                                         {3, 3, 1, 0, 0, 6},
                                         {64, 64, 2, 48, 48, 12},
                                         {96, 96, 3, 72, 72, 18},
                                         {48, 48, 1.5, 36, 36, 9},
                                         {16, 16, 0.5, 12, 12, 3},
                                         {22, 22, 22 / 32.0, 17, 17, 4}}) {
    // Starts fully transparent, so any pixel painted outside the square reads back as non-zero.
    RgbaImage image{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 0)};
    paint_status_square(image, Rgb{1, 2, 3}, c.scale);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        const bool inside =
            x >= c.first_column && x < c.first_column + c.side && y >= c.first_row && y < c.first_row + c.side;
        // Four bytes per pixel, row-major, with a row stride of width·4.
        const std::uint8_t* p = &image.pixels[(std::size_t{y} * c.width + x) * 4];
        const std::vector<std::uint8_t> expected =
            inside ? std::vector<std::uint8_t>{1, 2, 3, 255} : std::vector<std::uint8_t>{0, 0, 0, 0};
        EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), expected)
            << c.width << "x" << c.height << " at " << x << "," << y;
      }
    }
  }
}

// An opaque mid-grey square icon, so any pixel the square does not cover reads back as
// 128,128,128,255.
RgbaImage grey_icon(std::uint32_t side) {
  RgbaImage image{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) image.pixels.insert(image.pixels.end(), {128, 128, 128, 255});
  return image;
}

// RGBA bytes of one pixel, using the same row-major layout the painter writes.
std::vector<std::uint8_t> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return std::vector<std::uint8_t>(image.pixels.begin() + at, image.pixels.begin() + at + 4);
}

// The whole refresh from one snapshot: the icon (32 pixels) and its other
// size (64) come back as copies, painted with the state's square at their
// own scale; a failed snapshot leaves the plain tooltip alone.
TEST(TrayModel, OneRefreshFollowsTheSnapshot) {
  using Pixel = std::vector<std::uint8_t>;
  // Grey is the unpainted icon, and also what a signed-out case shows at the corners since nothing
  // is painted. Yellow is online but not mounted; green is online and mounted.
  const Pixel grey{128, 128, 128, 255}, yellow{234, 179, 8, 255}, green{34, 197, 94, 255};
  const TrayMenuStates off{}, mounted{true, false, true, true, true}, unmounted{false, true, false, true, true};
  struct Case {
    std::string name;
    drive_core::Result<StatusSnapshot> status;
    bool with_icon;
    std::string tooltip;
    std::optional<TrayMenuStates> items;
    std::optional<Pixel> square;  // none: the update carries no image
  };
  // A failed snapshot yields the plain tooltip, no menu states and no image. Without an icon there
  // is still a tooltip and menu states, but no image.
  const std::vector<Case> cases = {
      {"failed snapshot", drive_core::fail("cannot read the autostart entry"), true, "Corvane Drive", std::nullopt,
       std::nullopt},
      {"signed out", status(false, true, false, "idle"), true, "Corvane Drive \u2014 Disconnected", off, grey},
      {"online, not mounted", status(true, true, false, "idle"), true,
       "Corvane Drive \u2014 Your company \u00b7 Sign in & mount", unmounted, yellow},
      {"mounted", status(true, true, true, "idle"), true, "Corvane Drive \u2014 R: \u00b7 Synced 2 min ago", mounted,
       green},
      {"no icon", status(true, true, true, "idle"), false, "Corvane Drive \u2014 R: \u00b7 Synced 2 min ago", mounted,
       std::nullopt},
  };
  // The large icon is twice the base width, so tray_update paints it at scale 2: a 12-pixel square
  // from column and row 48.
  const RgbaImage icon = grey_icon(32), large = grey_icon(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an icon, the 64-pixel image is passed as the only extra size. Without one, the update
    // carries no image at all.
    const TrayUpdate update = c.with_icon ? tray_update(c.status, icon, {large}) : tray_update(c.status, std::nullopt);
    EXPECT_EQ(update.tooltip, c.tooltip);
    EXPECT_EQ(update.items, c.items);
    if (!c.square) {
      EXPECT_FALSE(update.icon.has_value());
      EXPECT_TRUE(update.icon_sizes.empty());
      continue;
    }
    // An image is expected here, so its absence ends the case before the pixel reads below
    // dereference it.
    ASSERT_TRUE(update.icon.has_value());
    ASSERT_EQ(update.icon_sizes.size(), 1u);
    // Square corners and the pixels just outside them, on both sizes.
    for (auto [image, first, last] :
         {std::tuple{&*update.icon, 24u, 29u}, std::tuple{&update.icon_sizes[0], 48u, 59u}}) {
      // First and last pixels of the square's diagonal: 24 and 29 on the 32-pixel icon, 48 and 59
      // on the 64-pixel one.
      EXPECT_EQ(pixel_at(*image, first, first), *c.square);
      EXPECT_EQ(pixel_at(*image, last, last), *c.square);
      // The diagonal neighbours just outside the square stay grey, which shows the square is
      // neither larger nor shifted.
      EXPECT_EQ(pixel_at(*image, first - 1, first - 1), grey);
      EXPECT_EQ(pixel_at(*image, last + 1, last + 1), grey);
    }
  }
}

// Flattens the menu to "id|label", adding "|disabled" for disabled items and "---" for separators.
// One comparison then checks the order, the labels and the initially disabled Unmount.
TEST(TrayModel, TheMenuInItsOrder) {
  std::vector<std::string> shown;
  for (const TrayMenuItem& item : tray_menu()) {
    shown.push_back(item.separator ? "---" : item.id + "|" + item.label + (item.enabled ? "" : "|disabled"));
  }
  EXPECT_THAT(shown, ::testing::ElementsAre("show|Open Corvane Drive", "open_mount|Open Mount Folder", "---",
                                            "mount|Mount Drive", "unmount|Unmount Drive|disabled", "sync|Sync Now",
                                            "---", "logout|Sign Out", "---", "quit|Quit"));
}

}  // namespace
}  // namespace corvane
