#pragma once
// What the page receives for one command: the JSON answer, or the text of
// the error it shows (the error's outermost message, as the desktop's
// bridge hands it over). Tests compare answers as the page sees them.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.hpp"

namespace corvane::testing {

using PageAnswer = std::expected<nlohmann::ordered_json, std::string>;

inline PageAnswer page_answer(CommandResult result) {
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace corvane::testing
