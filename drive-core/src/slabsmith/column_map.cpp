/*
 * Builds the SQL that reads dbo.Slabs from a fixed table of 27 entries, each pairing an output key
 * with an expression and the source columns it needs. build_slab_select_list first checks the
 * required columns against the names the installation reported. It then turns each entry into its
 * expression or a NULL placeholder through slab_select_item, keeping the table's order.
 * slab_page_query wraps the finished list in a keyset-paged statement.
 */
#include "slabsmith/column_map.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "text.hpp"

namespace drive_core::slabsmith {
namespace {

// A linear scan with ASCII case ignored, so "slabid" reported by the server matches "SlabID".
bool has_column(std::span<const std::string> names, std::string_view wanted) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_iequals(n, wanted); });
}

// Each entry's sources live in their own static array, so the span inside SlabColumn points at
// storage that lasts the whole program.
constexpr std::string_view kSlabID[] = {"SlabID"};
constexpr std::string_view kParentSlabUID[] = {"ParentSlabUID"};
constexpr std::string_view kInventoryID[] = {"InventoryID"};
constexpr std::string_view kName[] = {"Name"};
constexpr std::string_view kMaterial[] = {"Material"};
constexpr std::string_view kManufacturer[] = {"Manufacturer"};
constexpr std::string_view kProduct[] = {"Product"};
constexpr std::string_view kFinish[] = {"Finish"};
constexpr std::string_view kLot[] = {"Lot"};
constexpr std::string_view kOrigin[] = {"Origin"};
constexpr std::string_view kRack[] = {"Rack"};
constexpr std::string_view kPosition[] = {"Position"};
constexpr std::string_view kStatus[] = {"Status"};
constexpr std::string_view kThicknessNominal[] = {"Thickness$Nominal"};
constexpr std::string_view kThicknessActual[] = {"Thickness$Actual"};
constexpr std::string_view kLengthActual[] = {"Length$Actual"};
constexpr std::string_view kWidthActual[] = {"Width$Actual"};
constexpr std::string_view kLengthNominal[] = {"Length$Nominal"};
constexpr std::string_view kWidthNominal[] = {"Width$Nominal"};
constexpr std::string_view kConsignment[] = {"Consignment"};
constexpr std::string_view kInJob[] = {"Job Type$InJob"};
constexpr std::string_view kHoldDate[] = {"Job Type$HoldDate"};
constexpr std::string_view kPricePerSlab[] = {"Price/Slab"};
constexpr std::string_view kPricePerArea[] = {"Price/Area"};
constexpr std::string_view kCostPerArea[] = {"Cost/Area"};
constexpr std::string_view kLandedCost[] = {"Landed Cost"};
constexpr std::string_view kValidFrom[] = {"ValidFrom"};

// The order here is the order of the select list and so of each row's cells. The query itself
// turns GUIDs and dates into text (style 126), and casts most numeric columns to float or bit.
constexpr SlabColumn kColumns[] = {
    {"slab_id", "CONVERT(varchar(36), [SlabID])", kSlabID},
    {"parent_slab_id", "CONVERT(varchar(36), [ParentSlabUID])", kParentSlabUID},
    {"inventory_id", "[InventoryID]", kInventoryID},
    {"name", "[Name]", kName},
    {"material", "[Material]", kMaterial},
    {"manufacturer", "[Manufacturer]", kManufacturer},
    {"product", "[Product]", kProduct},
    {"finish", "[Finish]", kFinish},
    {"lot", "[Lot]", kLot},
    {"origin", "[Origin]", kOrigin},
    {"rack", "[Rack]", kRack},
    {"position", "CAST([Position] AS float)", kPosition},
    {"status", "[Status]", kStatus},
    {"thickness_nominal", "[Thickness$Nominal]", kThicknessNominal},
    {"thickness_actual", "CAST([Thickness$Actual] AS float)", kThicknessActual},
    {"length_actual", "CAST([Length$Actual] AS float)", kLengthActual},
    {"width_actual", "CAST([Width$Actual] AS float)", kWidthActual},
    {"length_nominal", "[Length$Nominal]", kLengthNominal},
    {"width_nominal", "[Width$Nominal]", kWidthNominal},
    {"consignment", "CAST([Consignment] AS bit)", kConsignment},
    {"in_job", "CAST([Job Type$InJob] AS bit)", kInJob},
    {"hold_date", "CONVERT(varchar(33), [Job Type$HoldDate], 126)", kHoldDate},
    {"price_per_slab", "CAST([Price/Slab] AS float)", kPricePerSlab},
    {"price_per_area", "CAST([Price/Area] AS float)", kPricePerArea},
    {"cost_per_area", "CAST([Cost/Area] AS float)", kCostPerArea},
    {"landed_cost", "CAST([Landed Cost] AS float)", kLandedCost},
    {"changed_at", "CONVERT(varchar(27), [ValidFrom], 126)", kValidFrom},
};

}  // namespace

std::span<const SlabColumn> slab_columns() { return kColumns; }

std::string slab_select_item(const SlabColumn& column, std::span<const std::string> column_names) {
  const bool present = std::all_of(column.sources.begin(), column.sources.end(),
                                   [&](std::string_view source) { return has_column(column_names, source); });
  if (present) return fmt::format("{} AS [{}]", column.expression, column.key);
  // A missing column still yields a column under the same alias, so the result set has one shape
  // on every version.
  return fmt::format("NULL AS [{}]", column.key);
}

Result<std::string> build_slab_select_list(std::span<const std::string> column_names) {
  // "Template" is required although no entry selects it, because the page query filters on it.
  for (std::string_view required : kRequiredSlabColumns) {
    if (!has_column(column_names, required)) {
      return fail("dbo.Slabs has no {} column: this SlabSmith version is not supported", required);
    }
  }
  std::string list;
  for (const SlabColumn& column : kColumns) {
    if (!list.empty()) list.append(", ");
    list.append(slab_select_item(column, column_names));
  }
  return list;
}

std::string slab_page_query(std::string_view select_list) {
  // Keyset paging: a NULL @P2 reads from the start. Otherwise, for a cursor at time T with id G, a
  // row later than T qualifies, and so does a row at T with an id greater than G; the row (T, G)
  // itself does not. SQL Server sorts NULL ValidFrom first, and such rows never pass a cursor that
  // has a time.
  return fmt::format(
      "SELECT TOP (@P1) {} FROM dbo.Slabs WHERE [Template] = 0 AND (@P2 IS NULL OR [ValidFrom] > "
      "CONVERT(datetime2, @P2, 126) OR ([ValidFrom] = CONVERT(datetime2, @P2, 126) AND [SlabID] > "
      "CONVERT(uniqueidentifier, @P3))) ORDER BY [ValidFrom], [SlabID]",
      select_list);
}

}  // namespace drive_core::slabsmith
