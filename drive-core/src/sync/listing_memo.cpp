/*
 * Keeps what each pin's scan settled behind one mutex and supplies the pure checks that decide
 * whether that still holds. A listing's digest hashes a self-delimiting text of every field of
 * every entry. listing_settled_already() then weighs that digest and the node-write count, and
 * content_unchanged() weighs the content side. The accessors return copies or shared pointers, so
 * no caller points into the map once the lock is released.
 */
#include "sync/listing_memo.hpp"

#include <utility>

#include "crypto.hpp"

namespace drive_core::sync {
namespace {

// Length-prefixed, so "ab","c" gives "2:ab1:c" and "a","bc" gives "1:a2:bc": two field splits
// never yield the same text.
void add_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// '-' for absent and '+' before a present value keep a missing field apart from an empty one ("-"
// against "+0:").
void add_optional(std::string& out, const std::optional<std::string>& text) {
  if (!text) {
    out += '-';
    return;
  }
  out += '+';
  add_text(out, *text);
}

}  // namespace

std::string listing_digest(const std::vector<api::DriveNode>& entries) {
  std::string fields;
  fields.reserve(entries.size() * 256);
  add_text(fields, std::to_string(entries.size()));
  for (const api::DriveNode& entry : entries) {
    add_text(fields, entry.name);
    add_text(fields, entry.path);
    add_text(fields, entry.type);
    add_optional(fields, entry.entity_type);
    add_optional(fields, entry.entity_id);
    add_optional(fields, entry.scope);
    add_optional(fields, entry.mime_type);
    add_optional(fields, entry.size ? std::optional<std::string>(std::to_string(*entry.size)) : std::nullopt);
    add_optional(fields, entry.etag);
    add_optional(fields, entry.updated_at);
    add_optional(fields, entry.created_at);
  }
  return sha256_hex(fields);
}

bool listing_settled_already(const std::optional<RecordedListing>& recorded, std::string_view digest,
                             std::uint64_t node_writes_now, std::uint64_t own_writes) {
  if (!recorded || recorded->digest != digest) return false;
  // The subtraction runs only when it cannot wrap. With recorded 10 and own 3, now 13 gives 10, a
  // match; now 14 means another write happened, and the folder is settled again.
  return node_writes_now >= own_writes && node_writes_now - own_writes == recorded->node_writes;
}

// Hashes the raw body, so a page matches only when its status and every byte are the same.
PageSeen page_seen(const api::ArrivedReply& reply) { return PageSeen{reply.status, sha256(reply.body)}; }

bool content_unchanged(const std::optional<ContentSeen>& seen, const ContentSeen& now) {
  // A pin with nothing seen is never unchanged, and all three parts must agree.
  return seen && seen->cache_generation == now.cache_generation && seen->content_writes == now.content_writes &&
         cache::unchanged_since(seen->stamp, now.stamp);
}

std::optional<ListingMemo::Found> ListingMemo::find(std::string_view pin, std::string_view folder) const {
  std::lock_guard lock(mutex_);
  auto held = pins_.find(pin);
  if (held == pins_.end()) return std::nullopt;
  auto listed = held->second.listings.find(std::string(folder));
  if (listed == held->second.listings.end()) return std::nullopt;
  // The digest is copied out under the lock, since replace() may swap the listing right after.
  return Found{listed->second.known->digest, held->second.node_writes, listed->second.files_current};
}

bool ListingMemo::was_leaf(std::string_view pin, std::string_view folder) const {
  std::lock_guard lock(mutex_);
  auto held = pins_.find(pin);
  if (held == pins_.end()) return false;
  auto listed = held->second.listings.find(std::string(folder));
  return listed != held->second.listings.end() && listed->second.known->leaf;
}

std::shared_ptr<const KnownListing> ListingMemo::known(std::string_view pin, std::string_view folder) const {
  std::lock_guard lock(mutex_);
  auto held = pins_.find(pin);
  if (held == pins_.end()) return nullptr;
  auto listed = held->second.listings.find(std::string(folder));
  if (listed == held->second.listings.end()) return nullptr;
  return listed->second.known;
}

std::optional<ContentSeen> ListingMemo::content_seen(std::string_view pin) const {
  std::lock_guard lock(mutex_);
  auto held = pins_.find(pin);
  if (held == pins_.end()) return std::nullopt;
  return held->second.seen;
}

void ListingMemo::replace(std::string_view pin, std::unordered_map<std::string, MemoListing> listings,
                          std::uint64_t node_writes, const ContentSeen& seen) {
  std::lock_guard lock(mutex_);
  // operator[] creates the pin when absent, and all three fields are overwritten, so nothing from
  // an earlier scan survives.
  Pin& held = pins_[std::string(pin)];
  held.listings = std::move(listings);
  held.node_writes = node_writes;
  held.seen = seen;
}

void ListingMemo::forget(std::string_view pin) {
  std::lock_guard lock(mutex_);
  if (auto held = pins_.find(pin); held != pins_.end()) pins_.erase(held);
}

}  // namespace drive_core::sync
