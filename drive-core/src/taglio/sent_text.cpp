/*
 * Builds the state file's JSON once from the loaded hashes and then patches it as a run records
 * new ones. For each code it remembers where its quoted hash stands in the text. A changed hash is
 * then overwritten where it stands, and a new code is spliced in just before the closing braces.
 */
#include "taglio/sent_text.hpp"

#include <algorithm>
#include <vector>

#include "json/string_literal.hpp"

namespace drive_core::taglio {
namespace {

constexpr std::string_view kHead = "{\"hashes\":{";
constexpr std::string_view kTail = "}}";

}  // namespace

SentText::SentText(const Sent& sent) {
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(sent.hashes.size());
  std::size_t size = kHead.size() + kTail.size();
  for (const auto& entry : sent.hashes) {
    entries.push_back(&entry);
    // Six bytes per entry: two pairs of quotes, the colon and the comma. Escapes are not counted,
    // so this only sizes the reserve.
    size += entry.first.size() + entry.second.size() + 6;
  }
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  text_.reserve(size);
  text_.append(kHead);
  // The text starts as an empty object, so append_entry can always strip the tail and put it back.
  text_.append(kTail);
  hashes_.reserve(entries.size());
  for (const auto* entry : entries) append_entry(entry->first, entry->second);
}

void SentText::append_entry(std::string_view code, std::string_view hash) {
  text_.resize(text_.size() - kTail.size());
  if (!hashes_.empty()) text_.push_back(',');
  json::append_json_string(text_, code);
  text_.push_back(':');
  const std::size_t at = text_.size();
  json::append_json_string(text_, hash);
  hashes_.insert_or_assign(std::string(code), Span{at, text_.size() - at});
  text_.append(kTail);
}

void SentText::record(std::string_view code, std::string_view hash) {
  auto found = hashes_.find(std::string(code));
  if (found == hashes_.end()) {
    append_entry(code, hash);
    return;
  }
  scratch_.clear();
  json::append_json_string(scratch_, hash);
  Span& span = found->second;
  if (scratch_.size() == span.size) {
    // The usual case: one 64-digit hash over another.
    text_.replace(span.at, span.size, scratch_);
    return;
  }
  // A hash of another length (a file written by hand): the entries after it move.
  const std::size_t old_end = span.at + span.size;
  text_.replace(span.at, span.size, scratch_);
  // The shift may be negative. Only spans that start at or past the old end move, so the replaced
  // span itself keeps its start.
  const std::ptrdiff_t shift = static_cast<std::ptrdiff_t>(scratch_.size()) - static_cast<std::ptrdiff_t>(span.size);
  span.size = scratch_.size();
  for (auto& [other, place] : hashes_) {
    if (place.at >= old_end) place.at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(place.at) + shift);
  }
}

}  // namespace drive_core::taglio
