#pragma once
// Removing Unicode white space (the White_Space property) from both ends of
// UTF-8 text, as the page's text arguments are trimmed. Pure.

#include <string_view>

namespace corvane {

std::string_view trim_white_space(std::string_view text);

}  // namespace corvane
