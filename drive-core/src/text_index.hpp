#pragma once
// An index of texts that live elsewhere: each text is known by a number the
// caller gives it (its place in the caller's own storage), and the index
// keeps only that number and the text's hash, in one flat array.
// A pass over a pinned tree looks up every one of 100,000 paths several
// times; a node-based hash set pays a separate allocation and a chain of
// cache misses per path, and a copy of each path as its key.
//
// The caller's storage may move (a vector that grows): the index holds
// numbers, not views, and reads a number's text through `text_of`, which
// every call is given. Not thread-safe; copyable and movable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace drive_core {

class TextIndex {
 public:
  TextIndex() = default;

  // The number stored for `text`; none when the text is not in the index.
  // text_of(n) -> std::string_view gives number n's text.
  template <typename TextOf>
  std::optional<std::uint32_t> find(std::string_view text, const TextOf& text_of) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots_[at];
      if (slot.number == kEmpty) return std::nullopt;
      if (slot.hash == hash && text_of(slot.number) == text) return slot.number;
    }
  }

  // Adds `number` as `text`'s unless the text is in the index already: then
  // the number stored for it, and nothing changes; none when added.
  template <typename TextOf>
  std::optional<std::uint32_t> insert(std::string_view text, std::uint32_t number, const TextOf& text_of) {
    if ((size_ + 1) * 2 > slots_.size()) rebuild(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      Slot& slot = slots_[at];
      if (slot.number == kEmpty) {
        slot = Slot{hash, number};
        ++size_;
        return std::nullopt;
      }
      if (slot.hash == hash && text_of(slot.number) == text) return slot.number;
    }
  }

  // Room for `count` texts without growing.
  void reserve(std::size_t count) {
    if (count * 2 > slots_.size()) rebuild(count * 2);
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  // The whole hash is kept, so that growing never reads a text again.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t number = kEmpty;
  };
  std::size_t mask() const { return slots_.size() - 1; }

  // Places every stored number again in a table of at least `room` slots (a
  // power of two).
  void rebuild(std::size_t room) {
    std::size_t capacity = 16;
    while (capacity < room) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.number == kEmpty) continue;
      std::size_t at = slot.hash & mask();
      while (slots_[at].number != kEmpty) at = (at + 1) & mask();
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two of them
  std::size_t size_ = 0;
};

}  // namespace drive_core
