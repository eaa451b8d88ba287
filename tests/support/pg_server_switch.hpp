#pragma once
// The test cluster's own switches over the panel's PostgreSQL database, past the panel's pool, as
// a restart or an outage acts: refusing new connections, and ending those the panel holds.
#include <functional>
#include <string>

#include "db/database.hpp"

namespace tarvo::testing {

// Runs one statement on the server's maintenance database; the integer it reads (-1 when none).
int on_pg_server(const db::Database& panel, const std::string& sql);

// Whether the server refuses new connections to the panel's database.
void pg_refuse_connections(const db::Database& panel, bool refuse);

// Ends the connections of the panel's database that `condition` (an SQL condition over
// pg_stat_activity; every one when empty) selects, never `spared_pid`'s; how many it ended.
int pg_end_connections(const db::Database& panel, const std::string& condition = "",
                       int spared_pid = 0);

// Waits (up to a minute) until a connection of the panel's database waits for a lock; false when
// none did.
bool pg_lock_waited_for(const db::Database& panel);

// The database goes away: no new connection is taken and those open are ended.
inline void pg_database_goes_away(const db::Database& panel) {
  pg_refuse_connections(panel, true);
  pg_end_connections(panel);
}

// Runs `request` while a connection of the test's own holds the lock that `lock_sql` takes. Once a
// statement of the panel waits for it, the database goes away (the waiting connection with
// it) and the lock is let go; with `back`, the database takes connections again as soon as the
// text that `log` reads (the panel's log) says that it cannot be reached. The database takes
// connections again when this returns.
void pg_outage_at_lock(const db::Database& panel, const std::string& lock_sql, bool back,
                       const std::function<std::string()>& log,
                       const std::function<void()>& request);

}  // namespace tarvo::testing
