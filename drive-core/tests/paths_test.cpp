// The program's folders.
#include <filesystem>

#include <gtest/gtest.h>

#include "paths.hpp"

namespace drive_core {
namespace {

namespace fs = std::filesystem;

// Paths::under("/x") puts home at "/x/home", so the data folder is ".zellow" inside that home.
TEST(Paths, DataFolderFollowsHome) {
  Paths p = Paths::under("/x");
  EXPECT_EQ(p.data_dir(), fs::path("/x/home/.zellow"));
  p.home.reset();
  // With home cleared, the data folder falls back to the relative path ".zellow", with no folder
  // before it.
  EXPECT_EQ(p.data_dir(), fs::path(".zellow"));
}

}  // namespace
}  // namespace drive_core
