#pragma once
// The run of the `tarvocore migrate` process: the panel's SQLite database moved to the local
// PostgreSQL server, then the settings switched to it.
#include <array>

#include "maintenance/db_migration/env.hpp"

namespace tarvo::maintenance {

inline constexpr const char* DB_MIGRATE_USER = "tarvo_user";
inline constexpr const char* DB_MIGRATE_NAME = "tarvo_panel";
// The folder of the safety copy, in the working folder.
inline constexpr const char* MIG_BACKUP_FOLDER = "dataold";

// The tables copied, every table of the model, in an order their foreign keys allow.
inline constexpr std::array<const char*, 30> MIGRATION_TABLES = {
    "sub_admin",
    "node",
    "wireguard_instance",
    "singbox_inbound",
    "tunnel_profile",
    "port_protocol",
    "ssl_domain",
    "sub_admin_api_key",
    "sub_admin_logs",
    "user_logs",
    "tickets",
    "ticket_replies",
    "debug_snapshot",
    "wireguard_server_association",
    "port_server_association",
    "singbox_server_association",
    "sub_admin_daily_usage",
    "user",
    "routing_node",
    "routing_group",
    "routing_rule",
    "routing_mapping",
    "routing_range_mapping",
    "routing_relay",
    "routing_relay_tunnel",
    "routing_traffic_total",
    "routing_traffic_short_history",
    "routing_traffic_history",
    "user_hwid",
    "wg_server_identity",
};

struct MigrationRunOptions {
  double postgres_settle_seconds = MIG_POSTGRES_SETTLE_SECONDS;
};

// The whole run: safety copy in dataold/, packages, service, role and database, a private
// snapshot of the SQLite file, the schema when the target has no table, brought to what the
// panel's own upkeep makes of it (core::run_table_steps), the tables, the id sequences and the
// settings switch; without a SQLite file only the schema and the switch.
// The run marks the target as its own (marker.hpp) before it copies and unmarks it just before
// the switch. A target that already holds rows of a copied table and carries no mark ends the
// run before the copy with an error naming those tables and their row counts; the settings stay
// on SQLite. A marked one holds what a stopped move left: it is emptied and the move goes on.
// A table that could not be copied whole also ends the run before the switch (the error names
// the table and its refused rows, up to MIG_NAMED_ROWS each with the count, and the column or
// reason at fault; the rows of other tables that refer to its rows are held back and named as
// such, not as faults), and so does a table whose row count in PostgreSQL differs from the
// snapshot's once every table is copied; the copied rows are then removed again. The sequences
// and the settings are switched only after that check.
// Returns after a finished run and throws the error of any step that ends it (the snapshot
// folder is removed either way).
void execute_database_migration(const MigrationTarget& target,
                                const MigrationRunOptions& options = {});

}  // namespace tarvo::maintenance
