#pragma once
// Which columns of dbo.Slabs the connector reads, and the SQL it sends.
//
// SlabSmith versions differ in the columns of dbo.Slabs, so the select list
// is built from the columns the installation reports: an entry whose source
// columns all exist takes its expression, any other selects NULL under its
// key. Column names compare with ASCII case ignored (ascii_iequals). Pure; thread-safe.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace drive_core::slabsmith {

struct SlabColumn {
  std::string_view key;                       // JSON key and column alias
  std::string_view expression;                // SQL expression
  std::span<const std::string_view> sources;  // columns of dbo.Slabs it reads
};

// The 27 entries in select-list order.
std::span<const SlabColumn> slab_columns();

// Columns without which no run is possible, in the order they are checked.
inline constexpr std::array<std::string_view, 4> kRequiredSlabColumns = {"SlabID", "InventoryID", "ValidFrom",
                                                                         "Template"};

// "{expression} AS [{key}]" when every source column is listed (an entry
// without sources always qualifies), else "NULL AS [{key}]".
std::string slab_select_item(const SlabColumn& column, std::span<const std::string> column_names);

// The 27 items joined by ", ", or the error
// "dbo.Slabs has no {} column: this SlabSmith version is not supported"
// naming the first required column that is missing.
Result<std::string> build_slab_select_list(std::span<const std::string> column_names);

// The statements the connector sends, exactly as SQL Server receives them.
inline constexpr std::string_view kColumnQuery =
    "SELECT name FROM sys.columns WHERE object_id = OBJECT_ID('dbo.Slabs')";
inline constexpr std::string_view kPhotoFolderQuery =
    "SELECT TOP 1 [Value] FROM dbo.UserData WHERE [Username] = 'default' AND RTRIM([Property]) = "
    "'Data Directory'";
inline constexpr std::string_view kSlabCountQuery = "SELECT COUNT_BIG(*) FROM dbo.Slabs WHERE [Template] = 0";

// The page statement around a select list. Parameters: @P1 the page size
// (32-bit integer), @P2 the cursor's time and @P3 its slab id (Unicode
// texts, NULL when absent).
std::string slab_page_query(std::string_view select_list);

}  // namespace drive_core::slabsmith
