// Plain file names: one path component, and the rule for client file names.
#include <string>

#include <gtest/gtest.h>

#include "plain_name.hpp"

namespace drive_core {
namespace {

// The two name rules side by side: they differ only in ":".
TEST(PlainName, OneComponentAndTheClientRule) {
  struct Case {
    std::string name;
    bool plain;
    bool client;
  };
  const Case cases[] = {
      {"company-7", true, true},
      {"~$report.docx", true, true},
      {".DS_Store", true, true},
      {"a.b", true, true},
      {"...", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {std::string("a\0b", 3), false, false},
      {"c:x", false, true},
      {"~$a:b.docx", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_plain_component(c.name), c.plain) << c.name;
    EXPECT_EQ(is_client_file_name(c.name), c.client) << c.name;
  }
}

}  // namespace
}  // namespace drive_core
