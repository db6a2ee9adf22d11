// The tray as a function of the state: tooltip, status square, menu states;
// and the tray's events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "publish.hpp"
#include "setup.hpp"
#include "shell_fixture.hpp"
#include "tray_model.hpp"

namespace corvane::testing {
namespace {

// Runs against the shell fixture and its recording platform.
class Tray : public ShellTest {};

// start_signed_in leaves the state online but not mounted, so the last update carries the yellow
// square.
TEST_F(Tray, RefreshesPaintAFreshCopyOfTheIcon) {
  start_signed_in();
  // A copy of the unpainted default icon, kept to show that refreshes never paint the platform's
  // own image.
  const RgbaImage plain = *platform_->default_icon();
  auto updates = platform_->tray_updates();
  ASSERT_FALSE(updates.empty());
  const TrayUpdate& signed_in = updates.back();
  EXPECT_EQ(signed_in.tooltip, "Corvane Drive \u2014 Your company \u00b7 Sign in & mount");
  ASSERT_TRUE(signed_in.icon.has_value());
  // Pixel 24,24 of the 32-pixel icon is the square's top-left corner at scale 1.
  EXPECT_EQ(std::vector<std::uint8_t>(&signed_in.icon->pixels[(24 * 32 + 24) * 4],
                                      &signed_in.icon->pixels[(24 * 32 + 24) * 4 + 4]),
            (std::vector<std::uint8_t>{234, 179, 8, 255}));
  // The icon's other size carries the square drawn to its scale: 12 pixels
  // from column and row 48 of 64.
  ASSERT_EQ(signed_in.icon_sizes.size(), 1u);
  const RgbaImage& large = signed_in.icon_sizes[0];
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    return std::vector<std::uint8_t>(&large.pixels[(y * 64 + x) * 4], &large.pixels[(y * 64 + x) * 4 + 4]);
  };
  EXPECT_EQ(pixel(48, 48), (std::vector<std::uint8_t>{234, 179, 8, 255}));
  EXPECT_EQ(pixel(59, 59), (std::vector<std::uint8_t>{234, 179, 8, 255}));
  // Column and row 60 lie just past the square's last pixel at 59, so the icon's grey shows.
  EXPECT_EQ(pixel(60, 60), (std::vector<std::uint8_t>{128, 128, 128, 255}));

  // Signed out again: the plain icon, no square left over.
  app_->state().logged_in.set(false);
  // Signed out has no status colour, so the update's images equal the unpainted originals.
  refresh_tray(*app_);
  EXPECT_EQ(platform_->tray_updates().back().icon, plain);
  EXPECT_EQ(platform_->tray_updates().back().icon_sizes, platform_->icon_sizes());
  EXPECT_EQ(platform_->tray_updates().back().items, TrayMenuStates{});
}

TEST_F(Tray, ClosingTheWindowHidesItAndTheTrayBringsItBack) {
  env_.args = {"corvane-drive", "--minimized"};
  make_app();
  ASSERT_TRUE(setup_app(app_).has_value());
  EXPECT_FALSE(platform_->window_visible());  // hidden by "--minimized"
  // Left button up shows the window. Closing hides it rather than quitting, and any other icon
  // event leaves it hidden.
  platform_->click_icon(TrayIconEvent::LeftButtonUp);
  EXPECT_TRUE(platform_->window_visible());
  EXPECT_TRUE(platform_->request_close());
  EXPECT_FALSE(platform_->window_visible());
  platform_->click_icon(TrayIconEvent::Other);
  EXPECT_FALSE(platform_->window_visible());
  platform_->click_menu("show");
  EXPECT_TRUE(platform_->window_visible());
  platform_->click_menu("open_mount");
  // Open Mount Folder asks the platform to open R:.
  EXPECT_EQ(platform_->calls_starting("open "), std::vector<std::string>{"open R:"});
}

TEST(StartedMinimized, OnlyTheExactArgumentCounts) {
  using Args = std::vector<std::string>;
  // Only the exact token "--minimized" counts, in any position including the first. Prefixes,
  // suffixes, other letter case and a single dash do not.
  EXPECT_TRUE(started_minimized(Args{"prog", "--minimized"}));
  EXPECT_TRUE(started_minimized(Args{"--minimized"}));
  EXPECT_TRUE(started_minimized(Args{"prog", "x", "--minimized", "y"}));
  for (const Args& args : {Args{"prog"}, Args{"prog", "-minimized"}, Args{"prog", "--minimized=1"},
                           Args{"prog", "--Minimized"}, Args{"prog", "--minimize"}}) {
    EXPECT_FALSE(started_minimized(args)) << args.back();
  }
}

}  // namespace
}  // namespace corvane::testing
