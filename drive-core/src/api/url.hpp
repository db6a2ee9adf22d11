#pragma once
// Percent-encoding for the URLs of the cloud API. Pure functions.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drive_core::api {

// application/x-www-form-urlencoded: UTF-8 bytes, a blank as "+",
// ASCII letters, digits and "*-._" unchanged, every other byte as %XX.
std::string form_encode(std::string_view value);

// "name=value&name=value", each side form-encoded, in the order given.
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: every byte but ASCII letters, digits, "-", "_" and "~"
// as %XX, so a value can never add a segment, a dot segment or a query.
std::string encode_path_segment(std::string_view value);

}  // namespace drive_core::api
