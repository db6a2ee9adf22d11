#pragma once
// The program's version as the shell shows it.

#include <string_view>

namespace corvane {

inline constexpr std::string_view kAppVersion = "1.0.21";

}  // namespace corvane
