#pragma once
// Keeping aside a file of ours that cannot be read as what it should be (a
// settings file that is not settings, a cache database that is not a
// database), so that what it held stays for the user or for support while a
// new file takes its place: it is renamed, in its own folder, to
// "{file}.unreadable-{UTC time}" (time as 20260131T235959Z), with "-2",
// "-3", ... after it when that name is taken. Nothing is ever replaced.
//
// Thread-safe; blocks on the file system.

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace drive_core {

// The UTC time stamp of these names: 20260131T235959Z. Pure.
std::string unreadable_stamp(std::time_t time);

// "{name}.unreadable-{stamp}", and from the second attempt on "-{attempt}"
// after it. Pure.
std::string unreadable_name(std::string_view name, std::string_view stamp, int attempt);

// Renames `path` aside as above and returns the name it now has. Errors:
// the rename's (kind Io), also when a hundred names are taken.
Result<std::filesystem::path> keep_unreadable_aside(const std::filesystem::path& path);

}  // namespace drive_core
