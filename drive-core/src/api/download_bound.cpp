/*
 * Builds the byte bound for an entry's content or the update package, and the TooLarge error that
 * names which bound a download passed.
 */
#include "api/download_bound.hpp"

#include <fmt/format.h>

namespace drive_core::api {

DownloadBound DownloadBound::for_content(std::optional<std::int64_t> entry_size, std::uint64_t unsized) {
  // A negative size counts as none, so -1 falls through to `unsized` (16 GiB by default) and
  // UnsizedEntry.
  if (entry_size && *entry_size >= 0) return {static_cast<std::uint64_t>(*entry_size), Of::Entry};
  return {unsized, Of::UnsizedEntry};
}

DownloadBound DownloadBound::for_package(std::uint64_t max_bytes) { return {max_bytes, Of::Package}; }

Error DownloadBound::error() const {
  switch (of_) {
    case Of::Entry: return Error(ErrorKind::TooLarge, fmt::format("download longer than the entry's {} bytes", bytes_));
    case Of::UnsizedEntry: return Error(ErrorKind::TooLarge, fmt::format("download larger than {} bytes", bytes_));
    case Of::Package: break;
  }
  // Package breaks out of the switch to reach this return.
  return Error(ErrorKind::TooLarge, fmt::format("the package is larger than {} bytes", bytes_));
}

}  // namespace drive_core::api
