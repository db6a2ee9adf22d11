#pragma once
// Content types of uploaded files, guessed from the local file's extension.

#include <filesystem>
#include <string_view>

namespace drive_core::api {

// The registered type of the path's extension (ASCII case ignored), or
// "application/octet-stream" when it has no extension or the table none.
std::string_view guess_content_type(const std::filesystem::path& path);

}  // namespace drive_core::api
