#pragma once
// The schema upkeep of every start: the general table creation, then the fixed sequence of
// idempotent steps that add what older databases lack. No version number is kept: a step
// whose work is done finds nothing missing.
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/schema.hpp"

namespace tarvo::core {

// The 30 declared tables.
std::vector<const db::Table*> all_tables();

// The general table creation: every declared table the database lacks.
void create_all_tables(db::Database& db);

struct SchemaStep {
  const char* name;
  std::function<void(db::Database&)> run;
};

// The database calls of the start-up sequence, in their order. The start-up runs other calls
// between them (the settings file check before the first, the WireGuard sync workers, the
// legacy route clean-up and the open-file limits after apply_critical_postgres_fixes, the
// secret key and the backup settings after ensure_ticket_tables_exists, the OpenVPN
// management port and the file-name format after fix_postgres_node_status_length).
const std::vector<SchemaStep>& schema_steps();

// Runs every step in order.
void run_schema_steps(db::Database& db);

// Runs every step that shapes the tables, in order: all but ensure_postgres_max_connections,
// which sets the server up. A database holds afterwards the tables and column types the panel
// runs on once its start-up upkeep is done (and the rows the upkeep adds where it finds none).
void run_table_steps(db::Database& db);

}  // namespace tarvo::core
