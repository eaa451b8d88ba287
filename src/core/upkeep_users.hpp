#pragma once
// Start-up steps that bring older user, sub-admin, certificate-domain and device tables up to
// their declarations: each adds only what is missing, so a second run changes nothing. Unless
// a step says otherwise it reports its own errors and lets none out.
#include "db/database.hpp"

namespace tarvo::core {

// ---- user (and the node and tunnel profile columns added with it) ----

// user.token_salt; an error while reading the schema is let out.
void ensure_user_token_salt_column_exists(db::Database& db);
// user.enable_l2tp and l2tp_password.
void ensure_user_l2tp_columns_exist(db::Database& db);
// user.enable_cisco, cisco_password, then node.cisco_port.
void ensure_cisco_columns_exist(db::Database& db);
// The wg1 columns of user and node, and tunnel_profile.show_wg1, for the tables that exist.
void ensure_wg1_columns_exist(db::Database& db);
// user.disable_reason.
void ensure_user_disable_reason_column_exists(db::Database& db);
// user.enable_openvpn; an error while reading the schema is let out.
void ensure_user_openvpn_column_exists(db::Database& db);
// The expiry, disable and data-limit indexes of user.
void ensure_user_performance_indexes(db::Database& db);

// ---- sub-admins ----

// The late sub_admin columns, the unique index on panel_path and the type of price_per_gb.
void ensure_subadmin_table_columns_exist(db::Database& db);
// sub_admin.calendar_system.
void ensure_subadmin_calendar_system_column_exists(db::Database& db);
// The sub_admin_daily_usage table.
void ensure_sub_admin_daily_usage_table_exists(db::Database& db);

// ---- certificate domains and devices ----

// The ssl_domain table; errors are let out.
void ensure_ssl_domain_table_exists(db::Database& db);
// ssl_domain.status, last_error and last_issued_at, each on its own.
void ensure_ssl_domain_status_columns_exist(db::Database& db);
// The user_hwid table.
void ensure_user_hwid_table_exists(db::Database& db);

}  // namespace tarvo::core
