#pragma once
// PostgreSQL: which rows of a watched table were inserted, changed or removed, by any process,
// logged by the server itself. Statement triggers on the table write the ids each statement
// touched into "<table>_row_feed", with the writing transaction's id; a TRUNCATE writes one
// entry without an id ("every row"). A reader keeps a mark: the oldest transaction still open
// when it last read the table. Every change its read could not see belongs to a transaction at
// or after that mark, so the entries from the mark on name every row to read again (and some it
// saw already: reading one again changes nothing).
//
// A mark also holds the identity of the table and of the feed's table: a table made anew (a
// dump of another panel loaded over it brings its own triggers, and its rows come without
// entries) gives marks of another identity, and a reader of an older one reads the whole table.
//
// Entries are removed once they are older than KEEP_SECONDS: a reader whose mark is older than
// that reads the whole table instead. The scheduler removes them every PRUNE_EVERY seconds,
// whether or not anyone reads the table.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/timeutil.hpp"
#include "db/row_changes.hpp"

namespace tarvo::db {

class Database;
class UnitOfWork;

class PgRowFeed {
 public:
  static constexpr double KEEP_SECONDS = 330;
  static constexpr double PRUNE_EVERY = 60;
  using Mark = RowChangeLog::Mark;

  explicit PgRowFeed(std::string table);
  const std::string& table() const { return table_; }
  // The feed's table of entries; of_table: that of another watched table.
  std::string feed_table() const { return feed_table_of(table_); }
  static std::string feed_table_of(const std::string& table) { return table + "_row_feed"; }

  // The rows changed since `from` (a mark this gave), read in `uow`'s transaction before the
  // table is read in it: the answer's mark() is the mark for the next call. Without `from`,
  // only the mark. A table without the triggers (new, or made again by a restore) gets them, in
  // a unit of work of its own, and the answer is "every row"; so is it for a mark of other
  // tables than those there now.
  RowChangeLog::Changes since(UnitOfWork& uow, std::optional<Mark> from);

  // Removes the entries no reader needs any more: those older than KEEP_SECONDS, and any from
  // transactions that cannot have run on this server (a dump of another one restored here).
  // Each run also notes the server's mark, so that entries age out without readers too; `now`
  // is the caller's clock. A failure is logged.
  void prune(Database& database, const timeutil::DateTime& now);

 private:
  void install(Database& database) const;
  void note_mark(const timeutil::DateTime& now, std::uint64_t mark);

  const std::string table_;
  std::mutex mutex_;
  std::deque<std::pair<timeutil::DateTime, std::uint64_t>> marks_;  // oldest first
};

// The scheduler's job that prunes the feed of every watched table (nothing on SQLite).
inline constexpr const char* ROW_FEED_PRUNE_JOB_ID = "prune_row_feeds";
void prune_row_feeds(Database& database);

}  // namespace tarvo::db
