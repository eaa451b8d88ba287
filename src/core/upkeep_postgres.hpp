#pragma once
// Start-up steps that keep a PostgreSQL installation fit for the panel: the server's connection
// limit, column types that older releases made too narrow, and the id sequences. Every step
// changes nothing on SQLite (except ensure_postgres_max_connections, which acts whenever the
// PostgreSQL client is installed) and never lets an error out.
#include <functional>
#include <vector>

#include "db/database.hpp"
#include "db/schema.hpp"

namespace tarvo::core {

// Sets "max_connections = 500" in every postgresql.conf below /etc/postgresql and restarts
// PostgreSQL when a file changed; only when `psql` exists.
void ensure_postgres_max_connections();

// The sleep between connection attempts (replaced in tests).
using Sleeper = std::function<void(double seconds)>;

// Widens node.status/protocol, sets user.data_limit_unit and resets five id sequences, trying
// the connection up to 5 times, 3 s apart.
void apply_critical_postgres_fixes(db::Database& db, const Sleeper& sleep = {});

// The byte counters of user and sub_admin become BIGINT where they are still integer.
void ensure_traffic_columns_are_bigint(db::Database& db);
// user.data_limit and sub_admin.total_usage_quota_gb become NUMERIC(14,2) where still integer.
void ensure_decimal_limit_columns_are_numeric(db::Database& db);
// node.status becomes VARCHAR(20) (at every start).
void fix_postgres_node_status_length(db::Database& db);
// node.wg1_allowed_ips and user.allowed_nodes become TEXT (at every start).
void ensure_allowed_ips_large_capacity(db::Database& db);
// Each of `tables` that declares a fill factor gets it as its storage setting where the live
// table has another one (a table created before the declaration): pages filled from then on
// take it, and the rows already stored as they are rewritten; the table is not rewritten now.
void ensure_table_fill_factors(db::Database& db, const std::vector<const db::Table*>& tables);

}  // namespace tarvo::core
