#pragma once
// The Slab Inventory state file: for each slab code, the change marker of
// the record the service last accepted.
//
// {"hashes":{"<code>":"<64 hex>",…}}: compact, codes in byte order as
// encode_sent() writes them (a run appends its new codes, sent_text.hpp). Reading
// is forgiving, because a lost file only costs a resend: anything that is
// not an object with a "hashes" object of texts gives the empty map.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"

namespace drive_core::taglio {

struct Sent {
  std::unordered_map<std::string, std::string> hashes;
  bool operator==(const Sent&) const = default;
};

std::string encode_sent(const Sent& sent);

// Other members are ignored; a code given twice keeps its last hash.
Sent decode_sent(std::string_view text);

// The stored hashes; empty when the file is missing, unreadable or invalid.
Sent load_sent(const std::optional<std::filesystem::path>& path);
// Creates the folder and replaces the file whole (connectors/state_file.hpp).
Result<void> save_sent(const std::optional<std::filesystem::path>& path, const Sent& sent);

}  // namespace drive_core::taglio
