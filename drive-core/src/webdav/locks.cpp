/*
 * Keeps the server's WebDAV locks in a map from path to token and expiry, beside a multimap
 * ordered by expiry, so that expired entries are dropped from its front without scanning the
 * table. Each Held stores its iterator into the expiry index, and each index entry holds a view of
 * its map key. erase therefore removes both together and keeps path_bytes_ in step. Write checks
 * walk the path's ancestors through all_covering, while LOCK and UNLOCK touch only the path's own
 * entry. Each public method reads the clock before taking the mutex.
 */
#include "webdav/locks.hpp"

#include "crypto.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kTokenScheme = "opaquelocktoken:";

// The key of a path in the table.
std::string_view table_key(std::string_view path) { return strip_trailing_slashes(path); }

// Calls `visit` with each table key whose lock would cover `path` (itself a
// table key), from the root down: the drive's root (""), each folder above
// the path, and the path itself; a lock covers its own path and everything
// below it. Stops at the first call that returns false, and returns false
// then; true when every call returned true.
template <typename Visit>
bool all_covering(std::string_view path, Visit&& visit) {
  // The root's key is the empty string, so a lock on "" covers every path.
  if (!visit(std::string_view())) return false;
  // Each slash ends an ancestor. For "a/b/c" the visits are "", "a", "a/b" and then "a/b/c".
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (!visit(path.substr(0, slash))) return false;
  }
  // An empty path is the root, which was already visited, so it is not visited twice.
  return path.empty() || visit(path);
}

}  // namespace

std::string new_lock_token() { return std::string(kTokenScheme) + uuid_v4_hyphenated(); }

bool request_has_token(const LockHeaders& headers, std::string_view token) {
  if (headers.if_header) {
    // Only the bracketed form counts in If, so the token's text inside an etag or a URL does not
    // match.
    const std::string bracketed = std::string("<").append(token).append(">");
    if (headers.if_header->find(bracketed) != std::string::npos) return true;
  }
  // In Lock-Token the token may appear anywhere in the value, with or without brackets.
  return headers.lock_token && headers.lock_token->find(token) != std::string::npos;
}

std::string unlock_token(std::string_view value) {
  while (!value.empty() && (value.front() == '<' || value.front() == '>')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '<' || value.back() == '>')) value.remove_suffix(1);
  return std::string(value);
}

StatusLine LockResult::status() const {
  switch (kind) {
    case Kind::Locked: return {423, "Locked"};
    case Kind::Full: return {503, "Service Unavailable"};
    case Kind::Created:
    // Both success kinds share the 200 after the switch.
    case Kind::Refreshed: break;
  }
  return {200, "OK"};
}

StatusLine unlock_status(UnlockResult result) {
  switch (result) {
    case UnlockResult::Released: return {204, "No Content"};
    case UnlockResult::MissingToken: return {400, "Bad Request"};
    case UnlockResult::Conflict: break;
  }
  return {409, "Conflict"};
}

std::string lock_response_headers(std::string_view token) {
  std::string out = "Content-Type: text/xml; charset=utf-8\r\nLock-Token: <";
  out += token;
  out += ">\r\nTimeout: Second-3600";
  return out;
}

LockTable::LockTable(Clock clock) : clock_(std::move(clock)) {}

// With no clock given, steady_clock is used, which does not jump when the wall clock is changed.
LockTable::TimePoint LockTable::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

const LockTable::Held* LockTable::live(std::string_view key, TimePoint at) const {
  auto it = entries_.find(key);
  // An entry exactly at its expiry counts as expired, the same <= test drop_expired uses.
  if (it == entries_.end() || it->second.entry.expires <= at) return nullptr;
  return &it->second;
}

void LockTable::erase(Entries::iterator it) {
  // path_bytes_ is reduced by the key's size while the node that owns the key still exists.
  path_bytes_ -= it->first.size();
  by_expiry_.erase(it->second.expiry);
  entries_.erase(it);
}

void LockTable::drop_expired(TimePoint at) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= at) erase(entries_.find(by_expiry_.begin()->second));
}

void LockTable::prune_expired() {
  auto at = now();
  std::lock_guard lock(mutex_);
  drop_expired(at);
}

bool LockTable::may_write(std::string_view path, const LockHeaders& headers) const {
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  // Every covering key with a live lock must have its token carried in the request; one miss
  // refuses the write.
  return all_covering(key, [&](std::string_view locked) {
    const Held* held = live(locked, at);
    return held == nullptr || request_has_token(headers, held->entry.token);
  });
}

LockResult LockTable::lock(std::string_view path, const LockHeaders& headers) {
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // A live entry is refreshed only when the request carries its token; otherwise the answer is
  // 423.
  if (it != entries_.end() && it->second.entry.expires > at) {
    Held& held = it->second;
    if (!request_has_token(headers, held.entry.token)) return {LockResult::Kind::Locked, {}};
    held.entry.expires = at + kLockLifetime;
    // A multimap key cannot change, so the old index entry is replaced by a new one that views the
    // same map key.
    by_expiry_.erase(held.expiry);
    held.expiry = by_expiry_.emplace(held.entry.expires, it->first);
    return {LockResult::Kind::Refreshed, held.entry.token};
  }
  // An expired entry is removed before the bound check, so its slot and bytes count as free.
  if (it != entries_.end()) erase(it);
  // Written as key.size() <= kMaxLockedPathBytes - path_bytes_ so no sum can overflow. Every
  // insert passes this test, so path_bytes_ never exceeds the bound. At 10,000 live entries the
  // answer is Full.
  const auto room = [&] { return entries_.size() < kMaxLocks && key.size() <= kMaxLockedPathBytes - path_bytes_; };
  if (!room()) drop_expired(at);  // what no request has pruned yet
  if (!room()) return {LockResult::Kind::Full, {}};
  Entry fresh{new_lock_token(), at + kLockLifetime};
  // Held starts with an end() placeholder, because the index entry needs a view of the map key,
  // which exists only once the node is placed.
  auto placed = entries_.emplace(std::string(key), Held{fresh, by_expiry_.end()}).first;
  placed->second.expiry = by_expiry_.emplace(fresh.expires, placed->first);
  path_bytes_ += placed->first.size();
  return {LockResult::Kind::Created, std::move(fresh.token)};
}

UnlockResult LockTable::unlock(std::string_view path, const std::optional<std::string>& lock_token_value) {
  // A missing header answers 400 before the clock is read or the mutex taken.
  if (!lock_token_value) return UnlockResult::MissingToken;
  std::string token = unlock_token(*lock_token_value);
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An expired entry answers Conflict and stays in the table until pruning removes it.
  if (it == entries_.end() || it->second.entry.expires <= at || it->second.entry.token != token) {
    return UnlockResult::Conflict;
  }
  erase(it);
  return UnlockResult::Released;
}

std::optional<LockTable::Entry> LockTable::entry(std::string_view path) const {
  auto at = now();
  std::lock_guard lock(mutex_);
  const Held* held = live(table_key(path), at);
  if (held == nullptr) return std::nullopt;
  // A copy is returned, so the caller holds nothing inside the table once the mutex is released.
  return held->entry;
}

std::size_t LockTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace drive_core::webdav
