/*
 * Turns slab rows into flat JSON records and decides which of them changed. The order of kItems is
 * the order of each row's cells. taglio_row_to_record fills in the members, adds the category and
 * color names from the lookup maps, and takes a photo folder from the source photo path.
 * filter_changed_slab compares the SHA-256 of the record's JSON with the stored hash for its code.
 * add_lookup_rows builds those maps from a name table, and find_taglio_photo searches a folder for
 * the slab's image files.
 */
#include "taglio/record.hpp"

#include <array>

#include "connectors/photo_files.hpp"
#include "connectors/record_cells.hpp"
#include "crypto.hpp"
#include "plain_name.hpp"
#include "text.hpp"

namespace drive_core::taglio {
namespace {

// The order matters: slab_query selects in this order and taglio_row_to_json reads cell i as
// kItems[i], with the photo path selected after the last item.
constexpr SlabItem kItems[] = {
    {"code", "m.[CodiceLastraT]"},
    {"material", "m.[Materiale]"},
    {"category_id", "CONVERT(nvarchar(50), mat.[QualitaMateriale])"},
    {"color_id", "CONVERT(nvarchar(50), mat.[GruppoColore])"},
    {"thickness_mm", "CAST(m.[Spessore] AS float)"},
    {"length_mm", "CAST(m.[Dimensione_X] AS float)"},
    {"width_mm", "CAST(m.[Dimensione_Y] AS float)"},
    {"inner_length_mm", "CAST(m.[Dimensione_XMin] AS float)"},
    {"inner_width_mm", "CAST(m.[Dimensione_YMin] AS float)"},
    {"status_code", "CAST(m.[StatusLastra] AS float)"},
    {"status", "st.[Descrizione]"},
    {"is_remnant", "CAST(m.[LastraDiRecupero] AS bit)"},
    {"base_code", "m.[CodiceBase]"},
    {"lot", "m.[Lotto]"},
    {"supplier", "m.[Fornitore]"},
    {"rack", "m.[Cavalletto]"},
    {"warehouse", "m.[Deposito]"},
    {"notes", "m.[Annotazioni]"},
    {"price_per_m2", "CAST(m.[PrezzoMq] AS float)"},
    {"unit_cost", "CAST(m.[CostoUnitario] AS float)"},
    {"created_on", "m.[DataCreazione]"},
    {"changed_on", "m.[DataUltimaModifica]"},
};

// Null when the record has no text under the id member or the map has no name for that id.
connectors::JsonScalar looked_up(const NameMap& names, const FlatRecord& record, std::string_view id_member) {
  const std::string* id = record.text(id_member);
  if (id == nullptr) return connectors::JsonNull{};
  auto found = names.find(*id);
  if (found == names.end()) return connectors::JsonNull{};
  return found->second;
}

}  // namespace

std::span<const SlabItem> slab_items() { return kItems; }

// Integer keys become decimal text, so key 7 gives "7", the same text CONVERT(nvarchar(50), …)
// gives the record's id; text keys are trimmed, and other cells give no key.
std::optional<std::string> lookup_key_text(const Cell* cell) {
  if (cell == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(cell)) return std::string(trim_white_space(*text));
  if (const auto* number = std::get_if<std::int64_t>(cell)) return std::to_string(*number);
  return std::nullopt;
}

void add_lookup_rows(NameMap& names, std::span<const std::string> column_names, std::span<const std::vector<Cell>> rows,
                     std::string_view key_column) {
  std::size_t key_at = 0;
  while (key_at < column_names.size() && !ascii_iequals(column_names[key_at], key_column)) ++key_at;
  // Without a matching key column the map is left as it was.
  if (key_at == column_names.size()) return;
  for (const std::vector<Cell>& row : rows) {
    std::optional<std::string> key = lookup_key_text(connectors::cell_at(row, key_at));
    std::string_view name;
    // The name is the first text cell other than the key, trimmed: the row (3, "  Granite ") maps
    // "3" to "Granite". Rows with no key or a blank name are skipped, and a later duplicate key
    // overwrites an earlier one.
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i == key_at) continue;
      if (const auto* text = std::get_if<std::string>(&row[i])) {
        name = trim_white_space(*text);
        break;
      }
    }
    if (key && !name.empty()) names.insert_or_assign(std::move(*key), std::string(name));
  }
}

FlatRecord taglio_row_to_json(Row row) {
  FlatRecord record;
  for (std::size_t i = 0; i < std::size(kItems); ++i) {
    record.set(kItems[i].alias, connectors::cell_to_json(connectors::cell_at(row, i)));
  }
  return record;
}

std::optional<SlabRecord> taglio_row_to_record(const NameMap& categories, const NameMap& colors, Row row) {
  SlabRecord slab{taglio_row_to_json(row), std::nullopt};
  // A row without a text code gives no record, so read_changed neither counts nor sends it.
  if (slab.record.text("code") == nullptr) return std::nullopt;
  slab.record.set("category", looked_up(categories, slab.record, "category_id"));
  slab.record.set("color", looked_up(colors, slab.record, "color_id"));
  // A blank or non-text photo path leaves no folder; otherwise the folder is the path's
  // Windows-style parent.
  if (const Cell* cell = connectors::cell_at(row, kPhotoFileCell)) {
    if (const auto* text = std::get_if<std::string>(cell)) {
      std::string_view path = trim_white_space(*text);
      if (!path.empty()) slab.photo_folder = connectors::windows_parent(path);
    }
  }
  return slab;
}

// Hashes the same JSON text filter_changed_slab hashes, so the two agree for one record.
std::string row_hash(const FlatRecord& record) { return sha256_hex(connectors::to_json(record)); }

std::optional<ChangedSlab> filter_changed_slab(const std::unordered_map<std::string, std::string>& sent,
                                               SlabRecord slab) {
  std::string text = connectors::to_json(slab.record);
  std::string hash = sha256_hex(text);
  auto stored = sent.find(*slab.record.text("code"));
  // Unchanged only when the code has a stored hash and it matches; a new code or a differing hash
  // makes the slab changed.
  if (stored != sent.end() && stored->second == hash) return std::nullopt;
  return ChangedSlab{std::move(hash), std::move(text), std::move(slab)};
}

connectors::PhotoSearch find_taglio_photo(const std::filesystem::path& folder, std::string_view code) {
  // A code that is_plain_component rejects gets an empty search and is never joined into a file
  // name.
  if (!is_plain_component(code)) return {};
  const std::string base(code);
  // The candidates are tried as CODE.JPG, CODE_HD.JPG and CODE_MIN.JPG; the views point into
  // `names`, which lives until the search returns.
  const std::array<std::string, 3> names = {base + ".JPG", base + "_HD.JPG", base + "_MIN.JPG"};
  const std::array<std::string_view, 3> views = {names[0], names[1], names[2]};
  return connectors::find_photo_below(folder, {}, views);
}

}  // namespace drive_core::taglio
