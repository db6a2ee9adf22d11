#pragma once
// The rules the connector runs share for what they send: how the changed
// items of a run are cut into batches, which items of a batch a reply names,
// and how a run ends when an upload of an accepted batch fails. Each run
// (taglio/connector.cpp, lt3raptor/connector.cpp) asks these for its
// decisions and carries them out. Pure functions; thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace drive_core::connectors {

// The items [begin, end) of a run's list, sent in one request.
struct Batch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
  bool operator==(const Batch&) const = default;
};

// Consecutive batches of `size` items covering [0, count) in order, the
// last one shorter when `count` is no multiple of `size`; none when `count`
// is 0. `size` is above 0.
std::vector<Batch> plan_batches(std::size_t count, std::size_t size);

// For each item of a batch, by its key, whether the reply names it: exact,
// case-sensitive comparison; names of no item in the batch are passed over,
// a name given twice counts once, and items sharing a key are all named.
std::vector<bool> named_in_reply(std::span<const std::string> keys, std::span<const std::string> names);

// A run whose upload failed saves what the run got through, then ends: with
// the save's error when the save failed too, else with the upload's.
Error upload_failure_error(Error upload, Result<void> saved);

}  // namespace drive_core::connectors
