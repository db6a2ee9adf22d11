#pragma once
// Which drive paths are a folder's direct children: the one rule of every
// folder listing, from the cache (offline) and from the service (online).
//
// A child's path is the folder's child prefix followed by one name: not
// empty, not "." or "..", without "/". So a listing never holds the folder
// itself, the root, an entry of another folder or a path that climbs out of
// the folder, whatever the service sends or the cache holds; every href
// made from a listed path stays below the folder's own.
//
// Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace drive_core::api {

// The text every child's path starts with: "" for the root, else the
// folder's path without its trailing "/" and then one "/" ("a", "a/" and
// "a//" name one folder).
std::string child_prefix(std::string_view folder_path);

// Whether `path` is a direct child of the folder whose child_prefix() is
// `prefix`: the prefix, then a name as above. Paths compare byte for byte.
bool is_child_path(std::string_view prefix, std::string_view path);

}  // namespace drive_core::api
