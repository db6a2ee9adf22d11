/*
 * Builds the slab statement once, at the first call, from slab_items in their order, so cell i of
 * each row is item i and the photo path comes last. The static string keeps the returned view
 * valid.
 */
#include "taglio/query.hpp"

#include <string>

#include <fmt/format.h>

#include "taglio/record.hpp"

namespace drive_core::taglio {

std::string_view slab_query() {
  static const std::string kText = [] {
    std::string text = "SELECT ";
    for (const SlabItem& item : slab_items()) {
      text += fmt::format("{} AS [{}], ", item.expression, item.alias);
    }
    // OUTER APPLY with TOP 1 gives exactly one row per slab, whether several status rows match or
    // none does (status then NULL).
    text +=
        "m.[FileDiOrigine] AS [photo_file] FROM dbo.Magazzino m LEFT JOIN dbo.Materiali mat ON "
        "mat.[Codice] = m.[Materiale] OUTER APPLY (SELECT TOP 1 s.[Descrizione] FROM "
        "dbo.StatusMagazzino s WHERE s.[Codice] = m.[StatusLastra] AND s.[CodiceSecondario] = "
        "m.[Stato]) st ORDER BY m.[CodiceLastraT]";
    return text;
  }();
  return kText;
}

}  // namespace drive_core::taglio
