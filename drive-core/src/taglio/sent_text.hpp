#pragma once
// The Slab Inventory state file kept ready to write during a run.
//
// The file is written whole after every accepted batch and grows with the
// stock, so its text is not rendered again for each save: each entry is
// escaped once, where it first comes, and a later hash for the same code is
// written over the old one in place. A save is then one write of text().
//
// The loaded entries stand in byte order of their codes, and the codes
// recorded later follow in the order they came (the file leaves the order
// free; a run records them in statement order, which is by code). The text
// is the one encode_sent() writes for the same entries in that order.
// Not thread-safe.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "taglio/sent.hpp"

namespace drive_core::taglio {

class SentText {
 public:
  explicit SentText(const Sent& sent);

  // Records `hash` under `code`, replacing the code's earlier hash.
  void record(std::string_view code, std::string_view hash);

  // {"hashes":{...}}: compact JSON of every entry.
  const std::string& text() const { return text_; }

 private:
  // Where a code's hash stands in text_, quotes included.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  void append_entry(std::string_view code, std::string_view hash);

  std::string text_;
  std::string scratch_;
  std::unordered_map<std::string, Span> hashes_;
};

}  // namespace drive_core::taglio
