#pragma once
// The names of the files of a listing, in listing order, for the progress
// an offline copy shows at each file's turn: one after another in one
// block, with where each ends. A file costs its name and 8 bytes here,
// where a string would cost 32 and an allocation for a long name.
//
// A plain value; one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace drive_core::sync {

class FileNames {
 public:
  void add(std::string_view name) {
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    ends_.push_back(bytes_.size());
  }
  std::size_t size() const { return ends_.size(); }
  // The name of file i (i < size()).
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + begin, ends_[i] - begin);
  }

 private:
  std::vector<char> bytes_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace drive_core::sync
