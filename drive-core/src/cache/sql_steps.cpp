// The statement steps the cache's tables share (see sql_steps.hpp).
#include "cache/sql_steps.hpp"

namespace drive_core::cache {
using nlohmann::json;

namespace {

// "\" "%" "_" written with a "\" before them, "\" first so that no escape
// is escaped twice.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> select_texts(Statement& stmt) {
  std::vector<std::string> out;
  for (;;) {
    DRIVE_TRY_DECLARE(auto row, stmt.step());
    if (!row) return out;
    DRIVE_TRY_DECLARE(auto text, stmt.column_text(0));
    out.push_back(std::move(text));
  }
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(Error(ErrorKind::Json, e.what()));
  }
}

std::pair<std::string, std::string> like_prefix_pattern(std::string_view path) {
  return {std::string(path), escape_like(path) + "/%"};
}

}  // namespace drive_core::cache
