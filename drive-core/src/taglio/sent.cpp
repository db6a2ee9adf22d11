/*
 * Converts the map of slab codes to change markers into the state file's JSON and back, and loads
 * and saves that file through the shared state-file helpers. Encoding goes through SentText, so a
 * fresh save and the text a run patches in place come out byte for byte the same.
 */
#include "taglio/sent.hpp"

#include "connectors/state_file.hpp"
#include "json/strict.hpp"
#include "taglio/sent_text.hpp"

namespace drive_core::taglio {

std::string encode_sent(const Sent& sent) { return SentText(sent).text(); }

// Any deviation yields the empty map rather than a partial one, such as a second "hashes" member
// or a single hash that is not a text.
Sent decode_sent(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || value->kind != json::Value::Kind::Object) return {};
  const json::Value* hashes = nullptr;
  for (const json::Member& member : value->members) {
    if (member.key != "hashes") continue;
    if (hashes != nullptr) return {};  // a repeated member makes the file invalid
    hashes = &member.value;
  }
  if (hashes == nullptr || hashes->kind != json::Value::Kind::Object) return {};
  Sent sent;
  for (const json::Member& entry : hashes->members) {
    if (entry.value.kind != json::Value::Kind::String) return {};
    sent.hashes.insert_or_assign(entry.key, entry.value.text);
  }
  return sent;
}

Sent load_sent(const std::optional<std::filesystem::path>& path) {
  auto text = connectors::read_state_file(path);
  if (!text) return {};
  return decode_sent(*text);
}

Result<void> save_sent(const std::optional<std::filesystem::path>& path, const Sent& sent) {
  return connectors::write_state_file(path, encode_sent(sent));
}

}  // namespace drive_core::taglio
