/*
 * Maps one connector cell to a JSON value, keeping only the text, float and bit kinds and turning
 * everything else into null.
 */
#include "connectors/record_cells.hpp"

#include "text.hpp"

namespace drive_core::connectors {

JsonScalar cell_to_json(const Cell* cell) {
  if (cell == nullptr) return JsonNull{};
  if (const auto* text = std::get_if<std::string>(cell)) {
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return JsonNull{};
    return utf8_lossy(trimmed);
  }
  if (const auto* number = std::get_if<double>(cell)) return number_or_null(*number);
  if (const auto* bit = std::get_if<bool>(cell)) return *bit;
  return JsonNull{};
}

}  // namespace drive_core::connectors
