#include "support/pg_server_switch.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tarvo::testing {

int on_pg_server(const db::Database& panel, const std::string& sql) {
  db::PgParams admin = panel.options().pg;
  admin.dbname = "postgres";
  soci::session session(soci::postgresql, db::pg_conninfo(admin));
  int value = -1;
  soci::indicator none = soci::i_ok;
  session << sql, soci::into(value, none);
  return none == soci::i_ok ? value : -1;
}

void pg_refuse_connections(const db::Database& panel, bool refuse) {
  // The name is the test's own throw-away database's, quoted as an identifier.
  on_pg_server(panel, "ALTER DATABASE \"" + panel.options().pg.dbname + "\" ALLOW_CONNECTIONS " +
                          (refuse ? "false" : "true"));
}

int pg_end_connections(const db::Database& panel, const std::string& condition, int spared_pid) {
  return on_pg_server(
      panel,
      "SELECT count(pg_terminate_backend(pid))::int FROM pg_stat_activity WHERE datname = '" +
          panel.options().pg.dbname + "' AND pid <> " + std::to_string(spared_pid) +
          (condition.empty() ? "" : " AND (" + condition + ")"));
}

bool pg_lock_waited_for(const db::Database& panel) {
  return eventually(
      [&] {
        return on_pg_server(panel, "SELECT count(*)::int FROM pg_stat_activity WHERE datname = '" +
                                       panel.options().pg.dbname +
                                       "' AND wait_event_type = 'Lock'") > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(10));
}

void pg_outage_at_lock(const db::Database& panel, const std::string& lock_sql, bool back,
                       const std::function<std::string()>& log,
                       const std::function<void()>& request) {
  soci::session holder(soci::postgresql, db::pg_conninfo(panel.options().pg));
  int holder_pid = 0;
  holder << "SELECT pg_backend_pid()", soci::into(holder_pid);
  soci::transaction held(holder);
  holder << lock_sql;
  const std::size_t logged = log().size();
  std::thread outage([&] {
    EXPECT_TRUE(pg_lock_waited_for(panel)) << "no statement of the panel waited for " << lock_sql;
    pg_refuse_connections(panel, true);
    pg_end_connections(panel, "", holder_pid);
    held.rollback();
    if (!back) return;
    EXPECT_TRUE(eventually(
        [&] { return log().find("The database cannot be reached", logged) != std::string::npos; },
        std::chrono::seconds(60), std::chrono::milliseconds(10)));
    pg_refuse_connections(panel, false);
  });
  request();
  outage.join();
  pg_refuse_connections(panel, false);
}

}  // namespace tarvo::testing
