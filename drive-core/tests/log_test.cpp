// The console's colour switch.
#include <gtest/gtest.h>

#include "log.hpp"

namespace drive_core {
namespace {

// Checks console_colour_wanted against each no_color value: colour stays on when the value is null
// or empty, and any non-empty value, even "0" or a single space, turns it off.
TEST(Logging, OnlyANonEmptyNoColorTurnsColourOff) {
  const struct {
    const char* no_color;
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}, {" ", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(console_colour_wanted(c.no_color), c.colour) << (c.no_color ? c.no_color : "(unset)");
  }
}

}  // namespace
}  // namespace drive_core
