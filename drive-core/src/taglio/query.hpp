#pragma once
// The statements the Slab Inventory connector sends to the SlabVision
// database, exactly as SQL Server receives them. All run without
// parameters.

#include <string_view>

namespace drive_core::taglio {

// Every slab of dbo.Magazzino with its material's category and color ids
// and its status text, ordered by slab code. Cells 1 to 22 are the record
// members (see record.hpp); cell 23 is the source photo's path.
std::string_view slab_query();

inline constexpr std::string_view kSlabCountQuery = "SELECT COUNT_BIG(*) FROM dbo.Magazzino";

// The name tables and their key columns.
inline constexpr std::string_view kCategoryTable = "dbo.QualitaMateriale";
inline constexpr std::string_view kCategoryKey = "Qualita";
inline constexpr std::string_view kColorTable = "dbo.GruppoColore";
inline constexpr std::string_view kColorKey = "IdColore";

}  // namespace drive_core::taglio
