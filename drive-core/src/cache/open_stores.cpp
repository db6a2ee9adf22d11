// The process's open stores, shared by folder.
#include "cache/open_stores.hpp"

namespace drive_core::cache {

OpenStores::Claim::~Claim() {
  if (owner_ != nullptr) owner_->give_up(key_);
}

void OpenStores::Claim::publish(const std::shared_ptr<CacheStore>& store) {
  OpenStores& owner = *std::exchange(owner_, nullptr);
  {
    const std::lock_guard lock(owner.mutex_);
    Entry& entry = owner.entries_[key_];
    entry.store = store;
    entry.claimed = false;
  }
  owner.changed_.notify_all();
}

OpenStores::Found OpenStores::find_or_claim(FolderKey key) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(key, Entry{.store = {}, .claimed = true});
      return Found{.store = nullptr, .claim = Claim(*this, key)};
    }
    if (!it->second.claimed) {
      if (std::shared_ptr<CacheStore> store = it->second.store.lock()) return Found{.store = store, .claim = {}};
    }
    // Being opened, or being closed (its last holder let go and the close
    // has not ended yet): wait for that to end.
    changed_.wait(lock);
  }
}

void OpenStores::closed(FolderKey key) {
  {
    const std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && !it->second.claimed && it->second.store.expired()) entries_.erase(it);
  }
  changed_.notify_all();
}

void OpenStores::give_up(FolderKey key) {
  {
    const std::lock_guard lock(mutex_);
    entries_.erase(key);
  }
  changed_.notify_all();
}

OpenStores& open_stores() {
  static OpenStores* const one = new OpenStores;  // never destroyed: a store may close during exit
  return *one;
}

}  // namespace drive_core::cache
