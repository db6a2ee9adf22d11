#pragma once
// The offline cache's one connection to its database, shared by every part
// of the store (cache/store.hpp): the lock that serialises their SQL work,
// the steps they run under it (statements, kept statements, the three kinds
// of transaction), and the watch for damage that a statement meets.
//
// Thread-safe through its lock: a part takes lock() (or, where it must not
// wait, lock_briefly()) for its SQL work and holds it for nothing else;
// every other method needs the lock held. Damage (an error of kind
// DamagedDatabase, from any statement run through this connection) is
// reported once in the connection's life, to the report given at
// construction, on the thread whose statement met it, just after that
// thread has released the lock: the report writes files, which is never
// done under the lock.
//
// A connection to a damaged database that the store sets aside is retired
// first: closed, under the lock, before its files move, so that nothing is
// ever written through it beside the new database (SQLite names its
// journal by the database's path). Every step after that fails with kind
// DamagedDatabase, so a part still in use by a caller answers an error.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "scope_exit.hpp"
#include "sqlite/statement.hpp"

struct sqlite3;

namespace drive_core::cache {

using sqlite::Statement;

class StoreConnection final : sqlite::ErrorWatch {
 public:
  using DamageReport = std::function<void(const Error& damage)>;

  // Owns `db`, which it closes when it goes: every statement prepared on it
  // must be finalised by then.
  StoreConnection(sqlite3* db, DamageReport report);
  ~StoreConnection();
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  // The lock over the connection's SQL work. Once released, it reports the
  // damage a statement met while it was held, if that was the first.
  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& other) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock();

   private:
    friend class StoreConnection;
    Lock(StoreConnection& connection, std::unique_lock<std::mutex> held)
        : connection_(&connection), held_(std::move(held)) {}

    StoreConnection* connection_;
    std::unique_lock<std::mutex> held_;
  };
  Lock lock();
  // The lock, unless its holder keeps it for longer than `patience`: for
  // callers that must not wait behind a page of writes.
  std::optional<Lock> lock_briefly(std::chrono::microseconds patience);

  // Under the lock. db() is null once retired.
  sqlite3* db() const { return db_; }
  Result<Statement> prepare(std::string_view sql);
  Result<void> exec(const char* sql);
  // The kept statement of `slot`, prepared on first use and kept until the
  // connection is retired or goes (the slot's owner goes before the
  // connection).
  Result<Statement*> keep_prepared(std::optional<Statement>& slot, std::string_view sql);

  // Under the lock: finalises the kept statements and closes the database;
  // every later step fails. Whether it is retired may be read without the
  // lock.
  void retire();
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  // What a step of a retired connection answers.
  static Error retired_error();

  // The three kinds of transaction, each under the lock. Each takes the
  // write lock up front where it writes (BEGIN IMMEDIATE, waiting through
  // the busy time-out, instead of failing later on a lock upgrade), and
  // none leaves a transaction open, however it ends: an exception out of
  // `write` or `read` rolls back everything the transaction wrote (what
  // was written is not known to anyone then) and goes on up.
  //
  // All or nothing: everything `write` wrote is kept, or, when it or the
  // commit fails, nothing. One commit flushes once, where a commit per row
  // would flush for every row while the lock is held.
  template <typename Write>
  auto all_or_nothing(Write&& write) -> decltype(write());
  // What `write` wrote is kept, up to its first failure: a page's rows
  // before the one that failed stay written, as row-by-row writes would
  // leave them. The failure is the result.
  template <typename Write>
  Result<void> keeping_what_is_written(Write&& write);
  // The reads of `read` see one state of the file.
  template <typename Read>
  auto one_state(Read&& read) -> decltype(read());

  // Whether a statement has met damage.
  bool damage_met() const { return damage_met_.load(std::memory_order_acquire); }

 private:
  // ErrorWatch, under the lock: keeps the first damage met.
  void saw(const Error& error) override;
  Result<void> commit();
  void roll_back();

  sqlite3* db_;
  DamageReport report_;
  // The slots of the kept statements, under the lock.
  std::vector<std::optional<Statement>*> kept_;
  std::atomic<bool> retired_{false};
  std::mutex mutex_;
  // The first damage met: written once under the lock, before the flag.
  std::optional<Error> damage_;
  std::atomic<bool> damage_met_{false};
  std::atomic<bool> damage_reported_{false};
};

template <typename Write>
auto StoreConnection::all_or_nothing(Write&& write) -> decltype(write()) {
  DRIVE_TRY(exec("BEGIN IMMEDIATE"));
  // Every way out but a commit rolls back: a failure, or an exception.
  const ScopeExit end{[this] { roll_back(); }};
  auto written = write();
  if (!written) return written;
  DRIVE_TRY(commit());
  return written;
}

template <typename Write>
Result<void> StoreConnection::keeping_what_is_written(Write&& write) {
  DRIVE_TRY(exec("BEGIN IMMEDIATE"));
  // Reached only by an exception: a result, failed or not, commits first.
  const ScopeExit end{[this] { roll_back(); }};
  Result<void> written = write();
  Result<void> committed = commit();
  if (!written) return written;
  return committed;
}

template <typename Read>
auto StoreConnection::one_state(Read&& read) -> decltype(read()) {
  DRIVE_TRY(exec("BEGIN"));
  // Nothing was written: the end of a read transaction cannot lose a thing,
  // and an exception out of `read` ends it too.
  const ScopeExit end{[this] { roll_back(); }};
  auto result = read();
  (void)commit();
  return result;
}

}  // namespace drive_core::cache
