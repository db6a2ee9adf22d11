#pragma once
// How many bytes a download from outside may hold, and what a longer one
// is: the content of a drive entry holds at most the entry's size (16 GiB
// when the entry gives none), the update package at most 1 GiB; more is an
// error of kind TooLarge. Whoever writes a download refuses a reply that
// announces more (its Content-Length) before a byte is written, and ends
// one that sends more at the piece that would pass the bound, so the file
// never holds more than the bound, whatever the other side sends.
//
// Pure values: no state beyond the bound itself, no I/O, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "error.hpp"

namespace drive_core::api {

// The content of an entry that gives no size: well above any real file of a
// shop's drive, so that only a reply that never ends meets it.
inline constexpr std::uint64_t kMaxUnsizedContentBytes = std::uint64_t{16} << 30;
// The update package: well above any real package, likewise.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

class DownloadBound {
 public:
  // A drive entry's content: its size when it has one (a negative size
  // counts as none), else `unsized`.
  static DownloadBound for_content(std::optional<std::int64_t> entry_size,
                                   std::uint64_t unsized = kMaxUnsizedContentBytes);
  // The update package: `max_bytes`.
  static DownloadBound for_package(std::uint64_t max_bytes = kMaxPackageBytes);

  std::uint64_t bytes() const { return bytes_; }
  // A reply that announces more than the bound is refused before any byte
  // is written; one that announces nothing is read as it comes.
  bool refuses(std::optional<std::uint64_t> content_length) const { return content_length && *content_length > bytes_; }
  // `piece` bytes more, after `written`, would pass the bound.
  bool passed_by(std::uint64_t written, std::size_t piece) const { return piece > bytes_ - written; }
  // Kind TooLarge: "download longer than the entry's {} bytes", "download
  // larger than {} bytes" (an entry without a size) or "the package is
  // larger than {} bytes".
  Error error() const;

 private:
  enum class Of { Entry, UnsizedEntry, Package };
  DownloadBound(std::uint64_t bytes, Of of) : bytes_(bytes), of_(of) {}

  std::uint64_t bytes_;
  Of of_;
};

}  // namespace drive_core::api
