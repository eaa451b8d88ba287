/*
 * Copies the write-ahead log into the database file, on a direct call or from a background thread.
 * checkpoint_sqlite_wal uses two connections, one holding the write lock while the other copies.
 * WalKeeper's thread calls it when the commit count has moved and the log's size or the time since
 * the last copy calls for it; mutex_ guards stop_ and is released during the copy.
 */
#include "db/sqlite_wal.hpp"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "db/database.hpp"
#include "db/sqlite_pragmas.hpp"

namespace tarvo::db {
namespace {

// SOCI declares the library inside this namespace.
using namespace sqlite_api;

constexpr long long kLogBytesToCopy = 4LL << 20;
constexpr auto kLongestWait = std::chrono::seconds(10);
constexpr auto kLook = std::chrono::seconds(1);

// The cast is unchecked, so the session must be a SQLite one; checkpoint_sqlite_wal leaves early
// on PostgreSQL.
sqlite3* handle_of(soci::session& s) {
  return static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
}

long long log_bytes(const std::string& database_path) {
  struct stat st {};
  return ::stat((database_path + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

bool checkpoint_sqlite_wal(Database& db, int wait_ms) {
  if (db.is_postgres()) return false;
  // A database file that is gone is not made again by opening it here.
  struct stat st {};
  if (::stat(db.options().sqlite_path.c_str(), &st) != 0) return false;
  try {
    Connection copier = db.connect();
    // The lock needs a connection of its own: SQLite refuses a checkpoint on a connection that is
    // inside a write transaction.
    Connection holder = db.connect();
    sqlite3* hold = handle_of(holder.session());
    sqlite3_busy_timeout(hold, wait_ms);
    if (sqlite3_exec(hold, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
    db.before_own_file_change();
    // PASSIVE does not ask for the write lock; the other copying modes would wait for the one held
    // here.
    int rc = sqlite3_wal_checkpoint_v2(handle_of(copier.session()), "main",
                                       SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    db.after_own_file_change();
    sqlite3_exec(hold, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(hold, SQLITE_BUSY_TIMEOUT_MS);  // it goes back to the kept ones
    return rc == SQLITE_OK;
  } catch (const std::exception&) {
    return false;
  }
}

// The thread starts in the initializer list, so thread_ must stay the last member: run() uses the
// mutex, the condition variable and stop_ at once.
WalKeeper::WalKeeper(Database& db) : db_(db), thread_([this] { run(); }) {}

WalKeeper::~WalKeeper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void WalKeeper::run() {
  std::uint64_t copied_up_to = db_.commits();
  auto last = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, kLook, [this] { return stop_; })) {
    // Released so that the destructor can set stop_ meanwhile; the wait checks the flag first, so
    // a notification sent now is not lost.
    lock.unlock();
    db_.close_idle_connections();
    lock.lock();
    // Read before the copy, so a commit that lands during it still counts as new at the next look.
    const std::uint64_t commits = db_.commits();
    if (commits == copied_up_to) continue;
    const auto now = std::chrono::steady_clock::now();
    // With 1 MiB of log, a commit 3 s after the last copy is left for later; once 10 s have passed
    // it is copied.
    if (now - last < kLongestWait && log_bytes(db_.options().sqlite_path) < kLogBytesToCopy) {
      continue;
    }
    lock.unlock();
    const bool copied = checkpoint_sqlite_wal(db_);
    lock.lock();
    // After a failure both marks stay as they were, so the next look can try again.
    if (copied) {
      copied_up_to = commits;
      last = now;
    }
  }
}

}  // namespace tarvo::db
