// The cache's connection: its lock, its steps and its watch for damage.
#include "cache/connection.hpp"

#include <sqlite3.h>

namespace drive_core::cache {

StoreConnection::StoreConnection(sqlite3* db, DamageReport report) : db_(db), report_(std::move(report)) {}

// After retire() db_ is null, which sqlite3_close takes as a no-op.
StoreConnection::~StoreConnection() { sqlite3_close(db_); }

Error StoreConnection::retired_error() {
  return Error(ErrorKind::DamagedDatabase, "the damaged offline cache was set aside");
}

Result<Statement> StoreConnection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(retired_error());
  return Statement::prepare(db_, sql, this);
}

Result<void> StoreConnection::exec(const char* sql) {
  if (db_ == nullptr) return std::unexpected(retired_error());
  return sqlite::exec_sql(db_, sql, this);
}

void StoreConnection::retire() {
  if (db_ == nullptr) return;
  // The kept statements go first, since SQLite will not close a connection that still has
  // unfinalised statements.
  for (std::optional<Statement>* slot : kept_) slot->reset();
  kept_.clear();
  // Every statement is finalised (the others live within one call, under
  // the lock), so the close cannot be put off.
  if (sqlite3_close(db_) != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  // Release pairs with the acquire in retired(), so a thread that reads true without the lock sees
  // the connection closed.
  retired_.store(true, std::memory_order_release);
}

StoreConnection::Lock::~Lock() {
  // Unlocked before reporting, so the report's file writes run outside the lock; exchange(true)
  // lets only the first releaser that finds damage report it.
  if (!held_.owns_lock()) return;  // moved from
  held_.unlock();
  StoreConnection& connection = *connection_;
  if (connection.damage_met() && !connection.damage_reported_.exchange(true) && connection.report_) {
    connection.report_(*connection.damage_);
  }
}

StoreConnection::Lock StoreConnection::lock() { return Lock(*this, std::unique_lock(mutex_)); }

std::optional<StoreConnection::Lock> StoreConnection::lock_briefly(std::chrono::microseconds patience) {
  // Tries once at once, then spins until `patience` has passed; a patience of zero still tries a
  // second time.
  std::unique_lock held(mutex_, std::try_to_lock);
  if (held.owns_lock()) return Lock(*this, std::move(held));
  const auto until = std::chrono::steady_clock::now() + patience;
  do {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (held.try_lock()) return Lock(*this, std::move(held));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

Result<Statement*> StoreConnection::keep_prepared(std::optional<Statement>& slot, std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(retired_error());
  // Prepared on first use and recorded in kept_, so retire() can empty the slot.
  if (!slot) {
    DRIVE_TRY_DECLARE(auto stmt, prepare(sql));
    slot.emplace(std::move(stmt));
    kept_.push_back(&slot);
  }
  return &*slot;
}

Result<void> StoreConnection::commit() {
  // SQLite may have rolled the transaction back itself after a failure.
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return {};
  auto committed = exec("COMMIT");
  // A failed COMMIT can leave the transaction open, so it is rolled back, and the failure is still
  // returned.
  if (!committed) roll_back();
  return committed;
}

void StoreConnection::roll_back() {
  // Acts only while a transaction is open; a failed ROLLBACK is ignored.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)exec("ROLLBACK");
}

void StoreConnection::saw(const Error& error) {
  // Keeps only the first damage; later errors, and errors of any other kind, change nothing.
  if (!error.has(ErrorKind::DamagedDatabase) || damage_met()) return;
  damage_ = error;
  damage_met_.store(true, std::memory_order_release);
}

}  // namespace drive_core::cache
