#pragma once
// A file that the scan of a pinned tree found, as the downloads need it.
// A plain value made and read by the copy's own thread; the texts it views
// belong to the scan's kept blocks (TextBlocks), which outlive it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "text_blocks.hpp"

namespace drive_core::sync {

// A file the scan found, as the downloads need it: its path (a view of a
// copy the scan keeps) and its other texts, kept one after another in the
// scan's own blocks, the name only where the path does not end with it (as
// it mostly does); and the etag stored with its content, when that was read
// with its listing. The listings themselves go once they are written, so
// that a scan holds a few listings' entries at a time rather than every
// entry of the tree; a file takes 64 bytes here.
class ScannedFile {
 public:
  // The etag stored with a file's content as read: none when there is none
  // (no row, or a row without an etag).
  using StoredEtag = std::optional<std::string_view>;

  // The entry's file, its texts kept in `texts`; `joined` is room for
  // putting them together. `stored`: the etag stored with its content, when
  // it was read.
  static ScannedFile kept_from(const api::DriveNode& entry, std::string_view path, TextBlocks& texts,
                               std::string& joined, std::optional<StoredEtag> stored = std::nullopt) {
    ScannedFile file;
    file.path_ = path;
    joined.clear();
    if (path.ends_with(entry.name)) {
      file.present_ |= kNameInPath;
    } else {
      joined += entry.name;
    }
    const auto add = [&](const std::optional<std::string>& text, std::uint8_t bit) -> std::uint32_t {
      if (!text) return 0;
      file.present_ |= bit;
      joined += *text;
      return static_cast<std::uint32_t>(text->size());
    };
    file.sizes_ = {static_cast<std::uint32_t>(entry.name.size()), add(entry.etag, kEtag),
                   add(entry.entity_type, kEntityType), add(entry.entity_id, kEntityId), 0};
    if (stored) {
      file.present_ |= kStoredRead;
      if (*stored) {
        file.present_ |= kStoredEtag;
        joined += **stored;
        file.sizes_[4] = static_cast<std::uint32_t>((*stored)->size());
      }
    }
    if (entry.size) {
      file.present_ |= kSize;
      file.size_ = *entry.size;
    }
    file.texts_ = texts.keep(joined).data();
    return file;
  }

  std::string_view path() const { return path_; }
  std::string_view name() const {
    if (present_ & kNameInPath) return path_.substr(path_.size() - sizes_[kName]);
    return {texts_, sizes_[kName]};
  }
  std::optional<std::string_view> etag() const { return text(kEtag); }
  // The etag stored with its content, when it was read with the listing.
  std::optional<StoredEtag> stored_etag() const {
    if (!(present_ & kStoredRead)) return std::nullopt;
    return StoredEtag(text(kStoredEtag));
  }
  std::optional<std::int64_t> size() const {
    if (!(present_ & kSize)) return std::nullopt;
    return size_;
  }

  // The entry again, with the fields a download reads.
  api::DriveNode download_node() const {
    const auto copy = [](std::optional<std::string_view> view) -> std::optional<std::string> {
      if (!view) return std::nullopt;
      return std::string(*view);
    };
    api::DriveNode node;
    node.name = name();
    node.path = path_;
    node.type = "file";
    node.entity_type = copy(text(kEntityType));
    node.entity_id = copy(text(kEntityId));
    node.size = size();
    node.etag = copy(etag());
    return node;
  }

 private:
  // Bits of present_; the kept texts in this order (kSize and kStoredRead
  // keep none), and their places in sizes_.
  static constexpr std::uint8_t kNameInPath = 1, kEtag = 2, kEntityType = 4, kEntityId = 8, kSize = 16,
                                kStoredRead = 32, kStoredEtag = 64;
  static constexpr std::size_t kName = 0;

  // The kept text of `bit` (kEtag, kEntityType, kEntityId or kStoredEtag);
  // none when absent.
  std::optional<std::string_view> text(std::uint8_t bit) const {
    if (!(present_ & bit)) return std::nullopt;
    std::size_t at = (present_ & kNameInPath) ? 0 : sizes_[kName];
    std::size_t k = 1;
    for (std::uint8_t earlier = kEtag; earlier != bit; earlier <<= 1) {
      if (earlier == kSize || earlier == kStoredRead) continue;
      at += sizes_[k++];
    }
    return std::string_view(texts_ + at, sizes_[k]);
  }

  std::string_view path_;
  const char* texts_ = nullptr;
  // name, etag, entity type, entity id, stored etag (0 when absent)
  std::array<std::uint32_t, 5> sizes_{};
  std::int64_t size_ = 0;
  std::uint8_t present_ = 0;
};

}  // namespace drive_core::sync
