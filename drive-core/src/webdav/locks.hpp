#pragma once
// WebDAV locks of one running server: the lock table, the lock token, the
// lock headers of a request ("If", "Lock-Token"), and the LOCK and UNLOCK
// decisions with their answers' status and headers (the answer's XML is
// lock_discovery_body in webdav/multistatus.hpp).
//
// Locks live in memory only, one table per server, and never reach the cloud
// service: a lock only keeps other WebDAV clients of the same server from
// changing the path. Every lock is exclusive, of depth infinity and lives
// kLockLifetime from the LOCK that created or last refreshed it: the LOCK
// body and "Timeout" header are not read.
//
// The table is bounded (kMaxLocks entries, kMaxLockedPathBytes of paths): a
// LOCK that would pass the bound is refused, as RFC 4918 lets a server do,
// so a client cannot grow it without end. Its work per request grows with
// the locks that matter to it, not with the table: pruning visits only the
// expired entries, and a write check only the entries of the path and of the
// folders above it.
//
// The free functions are pure. LockTable is thread-safe: each call takes the
// table's one mutex once, does its whole work inside and never waits on
// anything else while holding it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace drive_core::webdav {

inline constexpr std::chrono::seconds kLockLifetime{3600};
// The most locks one server keeps at once, and the most bytes their paths
// may hold together. A desktop holds a few open documents locked.
inline constexpr std::size_t kMaxLocks = 10'000;
inline constexpr std::size_t kMaxLockedPathBytes = 16 << 20;

// "opaquelocktoken:" followed by a random version-4 UUID from the
// cryptographic random source, hyphenated lower case.
std::string new_lock_token();

// The values of a request's "If" and "Lock-Token" headers, as header_value()
// reads them (trimmed; none when absent).
struct LockHeaders {
  std::optional<std::string> if_header;
  std::optional<std::string> lock_token;
};

// True when the request carries the token: the If value holds it between
// angle brackets ("<opaquelocktoken:...>", as RFC 4918 writes a state token;
// the bare text inside an entity tag or a resource URL does not count), or
// else the Lock-Token value holds it.
bool request_has_token(const LockHeaders& headers, std::string_view token);

// The token an UNLOCK names: the Lock-Token value with every "<" and ">" at
// its start and end removed.
std::string unlock_token(std::string_view lock_token_value);

// A status line of an answer.
struct StatusLine {
  int code;
  std::string_view reason;
  bool operator==(const StatusLine&) const = default;
};

// The decision of a LOCK.
struct LockResult {
  enum class Kind {
    Created,    // 200: a new lock under `token`
    Refreshed,  // 200: the request carried the lock's token; lifetime restarted
    Locked,     // 423: another token holds the path; `token` is empty
    Full,       // 503: a new lock would pass the table's bound; `token` is empty
  };
  Kind kind;
  std::string token;
  StatusLine status() const;
};

// The decision of an UNLOCK.
enum class UnlockResult {
  Released,      // 204
  MissingToken,  // 400: no "Lock-Token" header
  Conflict,      // 409: no lock on the path, or one with another token
};
StatusLine unlock_status(UnlockResult result);

// The header lines of a successful LOCK answer, CR LF between them and none
// after the last: Content-Type (text/xml), Lock-Token "<{token}>" and
// Timeout "Second-3600". The body is lock_discovery_body(request target, token).
std::string lock_response_headers(std::string_view token);

// The locks of one server: drive path -> token and expiry, at most one entry
// per path. Paths are compared after their trailing "/" are removed.
class LockTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Entry {
    std::string token;
    TimePoint expires;
    bool operator==(const Entry&) const = default;
  };

  // An empty table on `clock` (std::chrono::steady_clock::now when unset).
  explicit LockTable(Clock clock = {});
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // Drops every entry whose expiry is not later than now.
  void prune_expired();

  // False when a lock applies to the path and the request lacks its token. A
  // lock applies to its own path and everything below it; a lock on the
  // drive's root ("") to every path. Expired entries apply to nothing.
  bool may_write(std::string_view path, const LockHeaders& headers) const;

  // LOCK: looks only at the path's own entry. Without one (or with an expired
  // one) a new token is made and stored, unless the table is at its bound
  // (Full); with one, the request refreshes it when it carries its token and
  // is refused otherwise.
  LockResult lock(std::string_view path, const LockHeaders& headers);

  // UNLOCK with the request's "Lock-Token" value: removes the path's entry
  // when its token equals unlock_token(value) exactly.
  UnlockResult unlock(std::string_view path, const std::optional<std::string>& lock_token_value);

  // The live entry of a path, if any.
  std::optional<Entry> entry(std::string_view path) const;
  std::size_t size() const;

 private:
  // The entries by expiry, each naming its path (a view of its key in
  // entries_, which a std::map never moves).
  using ExpiryIndex = std::multimap<TimePoint, std::string_view>;
  struct Held {
    Entry entry;
    ExpiryIndex::iterator expiry;
  };
  using Entries = std::map<std::string, Held, std::less<>>;

  TimePoint now() const;
  // The live entry of a table key, if any. Callers hold mutex_.
  const Held* live(std::string_view key, TimePoint at) const;
  // Drops the entries whose expiry is not later than `at`. Callers hold mutex_.
  void drop_expired(TimePoint at);
  void erase(Entries::iterator it);

  Clock clock_;
  mutable std::mutex mutex_;
  Entries entries_;             // guarded by mutex_
  ExpiryIndex by_expiry_;       // guarded by mutex_
  std::size_t path_bytes_ = 0;  // of the keys in entries_; guarded by mutex_
};

}  // namespace drive_core::webdav
