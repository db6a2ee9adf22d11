#pragma once
// One folder's listing as the service gave it: every entry of every page in
// page order, a path listed again replacing its entry in place (as its row
// in the cache is replaced: memory grows with the folder's entries, not with
// the pages a service repeats), and where each path stands. A plain value;
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/records.hpp"
#include "text_index.hpp"

namespace drive_core::sync {

struct FolderListing {
  std::vector<api::DriveNode> entries;
  TextIndex paths;  // numbered by place in entries

  // Where the path stands in entries; none when it was not listed.
  std::optional<std::size_t> place_of(std::string_view path) const {
    return paths.find(path, [this](std::uint32_t n) { return std::string_view(entries[n].path); });
  }
};

}  // namespace drive_core::sync
