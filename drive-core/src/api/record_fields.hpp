#pragma once
// The declared field names of the API's reply records, in declared order
// (the order of an array-form record and of the records' members in
// records.hpp), shared by the record readers (api/records.cpp) and the
// direct reader of plain replies (api/plain_reply.cpp).

#include <array>
#include <string_view>

namespace drive_core::api {

inline constexpr std::array<std::string_view, 11> kNodeFields = {"name",      "path",       "type",      "entity_type",
                                                                 "entity_id", "scope",      "mime_type", "size",
                                                                 "etag",      "updated_at", "created_at"};
inline constexpr std::array<std::string_view, 6> kTreeFields = {"path",     "nodes", "page",
                                                                "per_page", "total", "has_more"};
inline constexpr std::array<std::string_view, 3> kChangesFields = {"nodes", "cursor", "has_more"};
inline constexpr std::array<std::string_view, 3> kEnvelopeFields = {"success", "message", "data"};

}  // namespace drive_core::api
