#include "webdav/locks.hpp"

#include "crypto.hpp"
#include "webdav/paths.hpp"

namespace drive_core::webdav {
namespace {

constexpr std::string_view kTokenScheme = "opaquelocktoken:";

// The key of a path in the table.
std::string_view table_key(std::string_view path) { return strip_trailing_slashes(path); }

// A lock on `locked` covers `path`: the same path, one below it, or any path
// when the lock is on the drive's root. Both are table keys.
bool covers(std::string_view locked, std::string_view path) {
  if (locked.empty() || locked == path) return true;
  return path.size() > locked.size() && path.starts_with(locked) && path[locked.size()] == '/';
}

}  // namespace

std::string new_lock_token() { return std::string(kTokenScheme) + uuid_v4_hyphenated(); }

bool request_has_token(const LockHeaders& headers, std::string_view token) {
  if (headers.if_header) {
    std::string bracketed = "<" + std::string(token) + ">";
    if (headers.if_header->find(bracketed) != std::string::npos) return true;
  }
  return headers.lock_token && headers.lock_token->find(token) != std::string::npos;
}

std::string unlock_token(std::string_view value) {
  while (!value.empty() && (value.front() == '<' || value.front() == '>')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '<' || value.back() == '>')) value.remove_suffix(1);
  return std::string(value);
}

StatusLine LockResult::status() const {
  return kind == Kind::Locked ? StatusLine{423, "Locked"} : StatusLine{200, "OK"};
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

std::chrono::steady_clock::time_point LockTable::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LockTable::prune_expired() {
  auto at = now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [at](const auto& item) { return item.second.expires <= at; });
}

bool LockTable::may_write(std::string_view path, const LockHeaders& headers) const {
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  for (const auto& [locked, entry] : entries_) {
    if (entry.expires <= at || !covers(locked, key)) continue;
    if (!request_has_token(headers, entry.token)) return false;
  }
  return true;
}

LockResult LockTable::lock(std::string_view path, const LockHeaders& headers) {
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.expires > at) {
    if (!request_has_token(headers, it->second.token)) return {LockResult::Kind::Locked, {}};
    it->second.expires = at + kLockLifetime;
    return {LockResult::Kind::Refreshed, it->second.token};
  }
  Entry fresh{new_lock_token(), at + kLockLifetime};
  if (it != entries_.end()) {
    it->second = fresh;
  } else {
    entries_.emplace(std::string(key), fresh);
  }
  return {LockResult::Kind::Created, fresh.token};
}

UnlockResult LockTable::unlock(std::string_view path, const std::optional<std::string>& lock_token_value) {
  if (!lock_token_value) return UnlockResult::MissingToken;
  std::string token = unlock_token(*lock_token_value);
  auto at = now();
  std::string_view key = table_key(path);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= at || it->second.token != token) return UnlockResult::Conflict;
  entries_.erase(it);
  return UnlockResult::Released;
}

std::optional<LockTable::Entry> LockTable::entry(std::string_view path) const {
  auto at = now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(table_key(path));
  if (it == entries_.end() || it->second.expires <= at) return std::nullopt;
  return it->second;
}

std::size_t LockTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace drive_core::webdav
