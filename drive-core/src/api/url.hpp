#pragma once
// The URLs of the cloud API: percent-encoding, and the one way a request
// URL is made from the API base URL the settings hold. Pure functions;
// thread-safe.
//
// A base URL ("https://host/api/v1") may be stored with trailing "/"s; every
// URL is built from it with them removed, so "…/api/v1/" and "…/api/v1" reach
// the same endpoints.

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

// The base URL without any trailing "/".
std::string without_trailing_slashes(std::string_view base_url);

// The base URL without trailing "/" followed by `path` as given ("/auth/login").
std::string api_endpoint(std::string_view base_url, std::string_view path);

// "{base}/companies/{company}/{area}/{suffix}": the base URL without trailing
// "/", the company id percent-encoded as one path segment, `area` ("drive",
// "slabsmith", ...) and `suffix` inserted as given (the caller encodes any
// value inside them).
std::string company_endpoint(std::string_view base_url, std::string_view company_id, std::string_view area,
                             std::string_view suffix);

}  // namespace drive_core::api
