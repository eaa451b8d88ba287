#pragma once
// SQLite's write-ahead log in this process: no connection checkpoints on its own (each is opened
// with automatic checkpoints off); one keeper per database copies the log into the database file
// while it holds the database's write lock. SQLite before 3.51.3 (Debian 12 ships 3.40.1) can
// lose committed pages when one connection checkpoints while another commits the first
// transaction of a restarted log; a checkpoint under the write lock never meets such a commit.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tarvo::db {

class Database;

// The log's committed pages copied into the database file while a second connection holds the
// write lock (waiting at most wait_ms for other writers). False when the lock was not had in
// time or the copy failed; pages that old readers still use stay in the log for the next one.
bool checkpoint_sqlite_wal(Database& db, int wait_ms = 2000);

// Checks once a second: closes the database's idle connections once none was used for a while
// (Database::close_idle_connections), and checkpoints when this process committed since the
// last checkpoint and the log has reached 4 MiB or 10 s have passed.
class WalKeeper {
 public:
  explicit WalKeeper(Database& db);
  ~WalKeeper();
  WalKeeper(const WalKeeper&) = delete;
  WalKeeper& operator=(const WalKeeper&) = delete;

 private:
  void run();

  Database& db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarvo::db
