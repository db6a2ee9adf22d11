#include "slabsmith/slab_record.hpp"

#include "slabsmith/column_map.hpp"
#include "text.hpp"

namespace drive_core::slabsmith {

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

FlatRecord slab_row_to_json(Row row) {
  FlatRecord record;
  std::size_t index = 0;
  for (const SlabColumn& column : slab_columns()) {
    JsonScalar value = cell_to_json(cell_at(row, index++));
    if (column.key.ends_with("slab_id")) {
      if (auto* text = std::get_if<std::string>(&value)) {
        for (char& c : *text) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
    }
    record.set(column.key, std::move(value));
  }
  return record;
}

}  // namespace drive_core::slabsmith
