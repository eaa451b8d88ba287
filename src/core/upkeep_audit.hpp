#pragma once
// Start-up steps that create the audit, ticket and snapshot tables a database still lacks.
#include "db/database.hpp"

namespace tarvo::core {

// Creates sub_admin_logs when it is missing. Errors are not caught.
void init_logs_table(db::Database& db);
// Creates user_logs when it is missing and prints so. Errors are not caught.
void ensure_user_logs_table_exists(db::Database& db);
// Creates tickets, then ticket_replies, each when missing, and prints so. Errors are not caught.
void ensure_ticket_tables_exists(db::Database& db);
// Creates debug_snapshot if it does not exist and its descending created_at index; logs the
// outcome and lets no statement error out.
void ensure_debug_snapshot_table_exists(db::Database& db);

}  // namespace tarvo::core
