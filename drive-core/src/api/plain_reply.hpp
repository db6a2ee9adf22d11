#pragma once
// A direct reader of plain API replies: from the reply text straight into
// the envelope and its records (a single entry, a folder listing page, a
// change-feed page), with no JSON value tree in between and each string
// built once in its place. Folder listings and the change feed bring
// hundreds of entries per reply, and building a general value of them first
// costs more than reading them.
//
// It reads a text only when every token is one the quick JSON scanner takes
// (json/plain_scan.hpp: no escapes, strings of valid UTF-8, integers of at
// most 18 digits), so that a text it reads is valid UTF-8, and the
// records read cleanly the usual way: every record an object (no array
// form), undeclared keys with a string, integer, true, false or null value,
// no declared key twice, every required field present and of its form. Any
// other text gives none: the caller reads it with read_api_envelope() or
// parse_api_envelope(), whose answer, error included, it then is. Whatever
// it reads, parse_api_envelope() reads the same envelope. Pure;
// thread-safe.

#include <optional>
#include <string_view>

#include "api/records.hpp"

namespace drive_core::api {

template <typename T>
std::optional<ApiEnvelope<T>> read_plain_reply(std::string_view text);

extern template std::optional<ApiEnvelope<DriveNode>> read_plain_reply<DriveNode>(std::string_view);
extern template std::optional<ApiEnvelope<TreeResponse>> read_plain_reply<TreeResponse>(std::string_view);
extern template std::optional<ApiEnvelope<ChangesResponse>> read_plain_reply<ChangesResponse>(std::string_view);

}  // namespace drive_core::api
