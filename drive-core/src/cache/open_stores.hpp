#pragma once
// The offline caches open in this process, one store per cache folder (by
// its device and inode, however the folder is named). Opening a folder
// that a store of this process has open hands out that same store, so the
// shell's new session of a company shares the cache that the old one (its
// sync loop, a pin under way) still uses, and no open's clean-up runs
// beside a live store. An open that finds the folder's store being opened
// or closed by another thread waits until that has ended: a new session
// opens the cache once the old one has let go of it.
//
// Thread-safe; its lock is held for the map alone, never across an open or
// a close.

#include <sys/types.h>

#include <compare>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace drive_core::cache {

class CacheStore;

struct FolderKey {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FolderKey&) const = default;
};

class OpenStores {
 public:
  // The right and duty to open the folder's store: other opens of the
  // folder wait until it is published, or given up by going out of scope
  // (the open failed). Move-only.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();
    // The store is open: later opens share it until it is closed.
    void publish(const std::shared_ptr<CacheStore>& store);

   private:
    friend class OpenStores;
    Claim(OpenStores& owner, FolderKey key) : owner_(&owner), key_(key) {}
    OpenStores* owner_;
    FolderKey key_;
  };

  // The store open on the folder, or the claim to open it; waits while
  // another thread opens or closes the folder's store.
  struct Found {
    std::shared_ptr<CacheStore> store;  // set: share it
    std::optional<Claim> claim;         // else: open it
  };
  Found find_or_claim(FolderKey key);
  // The store of the folder has been closed (its lock let go).
  void closed(FolderKey key);

 private:
  struct Entry {
    std::weak_ptr<CacheStore> store;
    bool claimed = false;
  };
  void give_up(FolderKey key);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<FolderKey, Entry> entries_;
};

// The process's one registry.
OpenStores& open_stores();

}  // namespace drive_core::cache
