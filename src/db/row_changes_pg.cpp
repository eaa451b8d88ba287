/*
 * Has PostgreSQL triggers log the changed ids of a table in a feed table, and reads that feed back
 * from a reader's mark. since() fetches the current mark and the identity of both tables, installs
 * the triggers when they are missing, then reads the entries from the old mark on. Both since()
 * and prune() note marks with their time in `marks_`, under the mutex, and prune() takes its
 * cutoff from there. A caller must call since() before it reads the table: a change committed
 * between a read and a later mark could lie below that mark and be missed.
 */
#include "db/row_changes_pg.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "base/log.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::db {
namespace {

// Feeds of all tables are made one process at a time.
constexpr const char* kInstallLock = "SELECT pg_advisory_xact_lock(7237265406281734)";

std::string trigger_name(const std::string& table, const char* event) {
  return table + "_row_feed_" + event;
}

}  // namespace

PgRowFeed::PgRowFeed(std::string table) : table_(std::move(table)) {}

void PgRowFeed::install(Database& database) const {
  const std::string table = quote_identifier(table_);
  const std::string feed = quote_identifier(feed_table());
  const std::string function = quote_identifier(table_ + "_row_feed_log");
  UnitOfWork uow(database);
  // Held until this transaction ends. IF NOT EXISTS alone does not keep two sessions from
  // colliding when both create the same table at once.
  execute(uow, kInstallLock);
  // Making a trigger waits for the table's writers; a reader that waits longer reads it all.
  execute(uow, "SET LOCAL lock_timeout = '5s'");
  // `row_id` may be NULL because an entry without an id stands for every row.
  execute(uow, "CREATE TABLE IF NOT EXISTS " + feed + " (xid BIGINT NOT NULL, row_id BIGINT)");
  execute(uow, "CREATE INDEX IF NOT EXISTS " + quote_identifier("ix_" + feed_table() + "_xid") +
                   " ON " + feed + " (xid)");
  // Updates log the ids before and after: an update may change a row's id. A statement that
  // changed more rows than a reader takes one by one logs "every row" (no id) instead.
  const std::string insert = "INSERT INTO " + feed + " (xid, row_id) ";
  const std::string every_row = insert + "VALUES (txid_current(), NULL);\n";
  const std::string many = std::to_string(RowChangeLog::kMaxIds);
  // 16384 rows are logged one by one, 16385 as a single NULL entry. An update is counted by its
  // new rows: 10000 rows that all change their id give up to 20000 entries, which since() then
  // answers with "every row".
  auto logged = [&](const std::string& rows, const std::string& ids) {
    return "    IF (SELECT COUNT(*) FROM " + rows + ") > " + many + " THEN\n      " + every_row +
           "    ELSE\n      " + insert + "SELECT txid_current(), id FROM " + ids +
           ";\n    END IF;\n";
  };
  execute(
      uow,
      "CREATE OR REPLACE FUNCTION " + function +
          "() RETURNS trigger LANGUAGE plpgsql AS $feed$\nBEGIN\n"
          "  IF TG_OP = 'TRUNCATE' THEN\n    " +
          every_row + "  ELSIF TG_OP = 'DELETE' THEN\n" + logged("old_rows", "old_rows") +
          "  ELSIF TG_OP = 'UPDATE' THEN\n" +
          logged("new_rows", "(SELECT id FROM old_rows UNION SELECT id FROM new_rows) AS changed") +
          "  ELSE\n" + logged("new_rows", "new_rows") + "  END IF;\n  RETURN NULL;\nEND\n$feed$");
  // Only the missing triggers are made: dropping one would wait for every reader of the table.
  std::vector<std::string> present;
  for (const Row& row : query(uow, "SELECT tgname FROM pg_trigger WHERE tgrelid = to_regclass(:t)",
                              {{"t", table}})) {
    if (row["tgname"]) present.push_back(*row["tgname"]);
  }
  struct Trigger {
    const char* event;
    const char* sql;
  };
  // One trigger per event, because PostgreSQL allows transition tables only on a trigger for a
  // single event, and none for TRUNCATE.
  for (const Trigger& trigger :
       {Trigger{"ins", "AFTER INSERT ON {} REFERENCING NEW TABLE AS new_rows"},
        Trigger{"upd",
                "AFTER UPDATE ON {} REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows"},
        Trigger{"del", "AFTER DELETE ON {} REFERENCING OLD TABLE AS old_rows"},
        Trigger{"trunc", "AFTER TRUNCATE ON {}"}}) {
    const std::string name = trigger_name(table_, trigger.event);
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    std::string when = trigger.sql;
    when.replace(when.find("{}"), 2, table);
    execute(uow, "CREATE TRIGGER " + quote_identifier(name) + " " + when +
                     " FOR EACH STATEMENT EXECUTE FUNCTION " + function + "()");
  }
  uow.commit();
}

RowChangeLog::Changes PgRowFeed::since(UnitOfWork& uow, std::optional<Mark> from) {
  const std::string mark_sql =
      "SELECT txid_snapshot_xmin(txid_current_snapshot()) AS mark, (SELECT COUNT(*) FROM "
      "pg_trigger WHERE tgrelid = r.t AND tgname = :g) AS hooked, "
      "COALESCE(CAST(CAST(r.t AS oid) AS BIGINT), 0) AS table_oid, "
      "COALESCE(CAST(CAST(r.f AS oid) AS BIGINT), 0) AS feed_oid "
      "FROM (SELECT to_regclass(:t) AS t, to_regclass(:f) AS f) AS r";
  // The `trunc` trigger stands for all four: install() commits the missing ones together.
  const Params mark_params = {{"g", trigger_name(table_, "trunc")},
                              {"t", quote_identifier(table_)},
                              {"f", quote_identifier(feed_table())}};
  std::vector<Row> rows = query(uow, mark_sql, mark_params);
  RowChangeLog::Changes changes;
  if (rows.empty() || rows.front().integer("hooked").value_or(0) == 0) {
    try {
      install(uow.database());
    } catch (const std::exception& e) {
      log::warning("could not log the changed rows of {}: {}", table_, e.what());
    }
    rows = query(uow, mark_sql, mark_params);
    // Changes made before the triggers existed left no entries, so the old mark cannot be used,
    // whether or not the install succeeded.
    from.reset();
  }
  const Row& mark = rows.at(0);
  changes.to = static_cast<std::uint64_t>(mark.integer("mark").value_or(0));
  // OIDs are 32-bit: the pair fits one number.
  changes.tables = static_cast<std::uint64_t>(mark.integer("table_oid").value_or(0)) << 32 |
                   static_cast<std::uint32_t>(mark.integer("feed_oid").value_or(0));
  note_mark(timeutil::now_local(), changes.to);
  if (!from || from->tables != changes.tables) {
    changes.all = true;
    return changes;
  }
  // "Every row" sorts first; past the log's size the whole table is read instead.
  const std::vector<Row> ids =
      query(uow,
            "SELECT row_id FROM " + quote_identifier(feed_table()) +
                " WHERE xid >= :m GROUP BY row_id ORDER BY row_id NULLS FIRST LIMIT " +
                std::to_string(RowChangeLog::kMaxIds + 1),
            {{"m", static_cast<int64_t>(from->to)}});
  if (ids.size() > RowChangeLog::kMaxIds) {
    changes.all = true;
    return changes;
  }
  for (const Row& row : ids) {
    std::optional<int64_t> id = row.integer("row_id");
    if (!id) {
      changes.all = true;
      changes.ids.clear();
      return changes;
    }
    changes.ids.push_back(*id);
  }
  return changes;
}

void PgRowFeed::note_mark(const timeutil::DateTime& now, std::uint64_t mark) {
  std::lock_guard lock(mutex_);
  // Marks lie at least 30 seconds apart, so the list stays short however often readers call.
  if (marks_.empty() || timeutil::diff_seconds(now, marks_.back().first) >= PRUNE_EVERY / 2) {
    marks_.emplace_back(now, mark);
  }
}

void PgRowFeed::prune(Database& database, const timeutil::DateTime& now) {
  std::optional<std::uint64_t> before;
  {
    std::lock_guard lock(mutex_);
    // The newest mark older than KEEP_SECONDS: any reader's mark from within them is at or
    // after it, as the oldest open transaction only moves forward.
    while (!marks_.empty() && timeutil::diff_seconds(now, marks_.front().first) > KEEP_SECONDS) {
      before = marks_.front().second;
      marks_.pop_front();
    }
  }
  try {
    UnitOfWork uow(database);
    const std::vector<Row> rows =
        query(uow,
              "SELECT txid_snapshot_xmin(txid_current_snapshot()) AS mark, (SELECT COUNT(*) "
              "FROM pg_class WHERE oid = to_regclass(:f)) AS present",
              {{"f", quote_identifier(feed_table())}});
    note_mark(now, static_cast<std::uint64_t>(rows.at(0).integer("mark").value_or(0)));
    if (rows.at(0).integer("present").value_or(0) == 0) return;  // nobody read the table yet
    // Without a mark old enough the cutoff is 0, and no id lies below it. A committed entry
    // written by this server has an id below the snapshot's xmax, so the second condition leaves
    // it alone.
    execute(uow,
            "DELETE FROM " + quote_identifier(feed_table()) +
                " WHERE xid < :b OR xid >= txid_snapshot_xmax(txid_current_snapshot())",
            {{"b", static_cast<int64_t>(before.value_or(0))}});
    uow.commit();
  } catch (const std::exception& e) {
    log::warning("could not remove the old entries of {}: {}", feed_table(), e.what());
  }
}

void prune_row_feeds(Database& database) {
  for (const std::string& table : database.options().watched_tables) {
    // prune() logs a failed statement itself, so the next table still gets its turn.
    if (PgRowFeed* feed = database.row_feed(table)) feed->prune(database, timeutil::now_local());
  }
}

}  // namespace tarvo::db
