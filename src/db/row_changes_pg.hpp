#pragma once
// PostgreSQL: which rows of a watched table were inserted, changed or removed, by any process,
// logged by the server itself. Statement triggers on the table write the ids each statement
// touched into "<table>_row_feed", with the writing transaction's id; a TRUNCATE writes one
// entry without an id ("every row"). A reader keeps a mark: the oldest transaction still open
// when it last read the table. Every change its read could not see belongs to a transaction at
// or after that mark, so the entries from the mark on name every row to read again (and some it
// saw already: reading one again changes nothing).
//
// Entries are removed once they are older than KEEP_SECONDS: a reader whose mark is older than
// that reads the whole table instead.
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

  explicit PgRowFeed(std::string table);
  const std::string& table() const { return table_; }
  // The feed's table of entries.
  std::string feed_table() const { return table_ + "_row_feed"; }

  // The rows changed since `from` (a mark this gave), read in `uow`'s transaction before the
  // table is read in it: `to` is the mark for the next call. Without `from`, only the mark. A
  // table without the triggers (new, or made again by a restore) gets them, in a unit of work of
  // its own, and the answer is "every row".
  RowChangeLog::Changes since(UnitOfWork& uow, std::optional<std::uint64_t> from);

  // Removes the entries no reader needs any more: those older than KEEP_SECONDS, and any from
  // transactions that cannot have run on this server (a dump of another one restored here).
  // Does the work at most once a minute; `now` is the caller's clock.
  void prune(Database& database, const timeutil::DateTime& now);

 private:
  void install(Database& database) const;

  const std::string table_;
  std::mutex mutex_;
  std::deque<std::pair<timeutil::DateTime, std::uint64_t>> marks_;  // oldest first
  std::optional<timeutil::DateTime> pruned_at_;
};

}  // namespace tarvo::db
