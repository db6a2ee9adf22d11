#include "taglio/sent.hpp"

#include <algorithm>
#include <vector>

#include "connectors/state_file.hpp"
#include "json/strict.hpp"
#include "json/string_literal.hpp"

namespace drive_core::taglio {

std::string encode_sent(const Sent& sent) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(sent.hashes.size());
  // The file is written after every batch of a run and grows with the
  // stock: size the text once instead of letting it grow by copies.
  std::size_t size = 16;
  for (const auto& entry : sent.hashes) {
    entries.push_back(&entry);
    size += entry.first.size() + entry.second.size() + 6;
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(size);
  out = "{\"hashes\":{";
  bool first = true;
  for (const auto* entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    json::append_json_string(out, entry->first);
    out.push_back(':');
    json::append_json_string(out, entry->second);
  }
  out.append("}}");
  return out;
}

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
