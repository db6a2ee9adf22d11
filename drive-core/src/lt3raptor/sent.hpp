#pragma once
// The LT3Raptor state file's content: the change cursor and the hashes of
// the files last sent. The file itself is a connector state file
// (connectors/state_file.hpp), "lt3raptor-{company}.json", which the
// connector loads and saves (lt3raptor/connector.hpp).
//
// {"cursor":<ticks>,"files":{"<key>":"<64 hex>",…}}: compact, "cursor"
// first, keys in byte order. Reading is forgiving, because a lost file only
// costs a resend of 90 days: anything invalid gives a fresh record.
// Pure functions; thread-safe.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace drive_core::lt3raptor {

struct Sent {
  std::int64_t cursor = 0;                   // change ticks; 0: none set yet
  std::map<std::string, std::string> files;  // file key -> hex SHA-256 last sent
};

// A fresh record for a missing or invalid text: "cursor" (a signed 64-bit
// integer) and "files" (an object of strings) are required, unknown members
// ignored, and a member given twice makes the text invalid.
Sent parse_sent(std::string_view text);
// Compact JSON, "cursor" first.
std::string render_sent(const Sent& sent);

}  // namespace drive_core::lt3raptor
