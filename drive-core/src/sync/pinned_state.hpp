#pragma once
// The engine's state of its pinned folders: which pins have a copy under
// way, and the listing memo of their trees. Private to the engine's
// sources: sync/engine.hpp holds it by pointer and names it only, so this
// header stands below the engine's and includes nothing of it.

#include "sync/listing_memo.hpp"
#include "sync/pin_passes.hpp"

namespace drive_core::sync {

struct PinnedState {
  PinPasses passes;
  ListingMemo memo;
};

}  // namespace drive_core::sync
