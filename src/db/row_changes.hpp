#pragma once
// SQLite: which rows of a watched table this process's connections inserted, changed or removed,
// logged once their transactions committed, so that figures kept over the table can read again
// only the rows changed since they were made. Every connection records the rowids its
// statements touch (a pre-update hook, which also sees rows that REPLACE and DELETE without WHERE
// remove); the unit of work publishes them after its commit, and a connection given back
// publishes what it wrote outside a transaction. A transaction that dropped, altered or changed
// too many rows of the table logs "every row".
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace soci {
class session;
}

namespace tarvo::db {

class RowChangeLog {
 public:
  // A transaction that changed more rows logs "every row"; the log keeps as many ids of the
  // latest transactions and answers "every row" for a position older than them.
  static constexpr size_t kMaxIds = 16384;
  static constexpr size_t kKeptIds = 131072;

  explicit RowChangeLog(std::string table) : table_(std::move(table)) {}
  const std::string& table() const { return table_; }

  // The position now: taken before the table is read, so that every change the read may miss
  // is logged after it.
  std::uint64_t position() const;

  // Where a reader stands: a position, and what it counts in. On PostgreSQL that is the pair
  // of the table and its feed (their OIDs, which a table made anew changes): a position of
  // another pair names nothing of the rows there now. Always 0 on SQLite.
  struct Mark {
    std::uint64_t to = 0;
    std::uint64_t tables = 0;
  };
  struct Changes {
    std::uint64_t to = 0;      // the position they reach
    bool all = false;          // read every row again
    std::vector<int64_t> ids;  // otherwise the rows to read again (sorted, each once)
    std::uint64_t tables = 0;  // what `to` counts in (see Mark)
    Mark mark() const { return {to, tables}; }
  };
  // The rows changed by the transactions logged after `from`.
  Changes since(std::uint64_t from) const;

  // A committed transaction's rows (`all`: every row).
  void publish(const std::vector<int64_t>& ids, bool all);

 private:
  const std::string table_;
  mutable std::mutex mutex_;
  std::uint64_t position_ = 0;
  std::uint64_t all_at_ = 0;   // the latest transaction that logged every row
  std::uint64_t dropped_ = 0;  // the latest transaction whose ids are no longer kept
  std::deque<std::pair<std::uint64_t, int64_t>> ids_;  // (position, rowid), oldest first
};

// The rows one SQLite connection changed in the watched tables' logs, since its last commit or
// rollback: made when the connection opens and kept with it (closed after it).
class RowCapture {
 public:
  RowCapture(soci::session& connection, const std::vector<RowChangeLog*>& logs);
  RowCapture(const RowCapture&) = delete;
  RowCapture& operator=(const RowCapture&) = delete;

  // After a commit, or for a connection given back (what it ran outside a transaction is
  // committed): the rows go to the logs.
  void publish();
  // After a rollback: the rows were not changed.
  void discard();

 private:
  struct Pending {
    RowChangeLog* log;
    std::vector<int64_t> ids;
    bool all = false;
  };
  friend struct RowCaptureHooks;
  Pending* pending_of(const char* database, const char* table);
  void add(Pending& pending, long long rowid);

  std::vector<Pending> pending_;
};

}  // namespace tarvo::db
