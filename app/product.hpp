#pragma once
// The program's name and version as the shell shows them.

#include <string_view>

namespace corvane {

inline constexpr std::string_view kAppVersion = "1.0.21";
inline constexpr std::string_view kProductName = "Corvane Drive";

}  // namespace corvane
