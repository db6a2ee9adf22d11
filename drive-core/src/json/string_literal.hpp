#pragma once
// The one writer of JSON string literals, used wherever the program builds
// JSON text by hand (request bodies, connector records and state files).
// Pure; thread-safe.

#include <string>
#include <string_view>

namespace drive_core::json {

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// U+0008/9/A/C/D as \b \t \n \f \r, other controls below U+0020 as \u00xx
// with lower-case hex digits, everything else (including "/", U+007F and
// non-ASCII) unchanged. The bytes are copied as given: a caller that needs
// valid UTF-8 makes it so first.
void append_json_string(std::string& out, std::string_view text);

}  // namespace drive_core::json
