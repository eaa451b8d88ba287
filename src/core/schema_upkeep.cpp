#include "core/schema_upkeep.hpp"

#include <string_view>

#include "core/model/audit.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/upkeep_audit.hpp"
#include "core/upkeep_postgres.hpp"
#include "core/upkeep_servers.hpp"
#include "core/upkeep_users.hpp"

namespace tarvo::core {

std::vector<const db::Table*> all_tables() {
  std::vector<const db::Table*> tables;
  for (const auto& group : {user_tables(), server_tables(), audit_tables(), router_tables()}) {
    tables.insert(tables.end(), group.begin(), group.end());
  }
  return tables;
}

void create_all_tables(db::Database& db) {
  db::create_all(db, all_tables());
}

const std::vector<SchemaStep>& schema_steps() {
  using D = db::Database;
  static const std::vector<SchemaStep> steps = {
      {"ensure_postgres_max_connections", [](D&) { ensure_postgres_max_connections(); }},
      {"create_all", create_all_tables},
      {"apply_critical_postgres_fixes", [](D& db) { apply_critical_postgres_fixes(db); }},
      {"init_logs_table", init_logs_table},
      {"ensure_traffic_columns_are_bigint", ensure_traffic_columns_are_bigint},
      {"ensure_decimal_limit_columns_are_numeric", ensure_decimal_limit_columns_are_numeric},
      {"ensure_node_communication_method_column_exists",
       ensure_node_communication_method_column_exists},
      {"ensure_node_display_order_column_exists", ensure_node_display_order_column_exists},
      {"ensure_user_token_salt_column_exists", ensure_user_token_salt_column_exists},
      {"ensure_ssl_domain_table_exists", ensure_ssl_domain_table_exists},
      {"ensure_ssl_domain_status_columns_exist", ensure_ssl_domain_status_columns_exist},
      {"ensure_allowed_ips_large_capacity", ensure_allowed_ips_large_capacity},
      {"ensure_subadmin_table_columns_exist", ensure_subadmin_table_columns_exist},
      {"ensure_user_l2tp_columns_exist", ensure_user_l2tp_columns_exist},
      {"ensure_cisco_columns_exist", ensure_cisco_columns_exist},
      {"ensure_wg1_columns_exist", ensure_wg1_columns_exist},
      {"ensure_port_protocol_table_exists", ensure_port_protocol_table_exists},
      {"ensure_tunnel_profile_columns_exist", ensure_tunnel_profile_columns_exist},
      {"ensure_tunnel_profile_visible_column_exists", ensure_tunnel_profile_visible_column_exists},
      {"ensure_user_disable_reason_column_exists", ensure_user_disable_reason_column_exists},
      {"ensure_debug_snapshot_table_exists", ensure_debug_snapshot_table_exists},
      {"ensure_user_logs_table_exists", ensure_user_logs_table_exists},
      {"ensure_ticket_tables_exists", ensure_ticket_tables_exists},
      {"ensure_user_openvpn_column_exists", ensure_user_openvpn_column_exists},
      {"fix_postgres_node_status_length", fix_postgres_node_status_length},
      {"ensure_port_display_name_column_exists", ensure_port_display_name_column_exists},
      {"ensure_node_openvpn_display_name_column_exists",
       ensure_node_openvpn_display_name_column_exists},
      {"ensure_node_wg1_display_name_column_exists", ensure_node_wg1_display_name_column_exists},
      {"ensure_node_agent_secret_column_exists", ensure_node_agent_secret_column_exists},
      {"ensure_subadmin_protocol_columns_exist", ensure_subadmin_protocol_columns_exist},
      {"ensure_wireguard_instance_table_exists", ensure_wireguard_instance_table_exists},
      {"ensure_singbox_inbound_table_exists", ensure_singbox_inbound_table_exists},
      {"ensure_sub_admin_daily_usage_table_exists", ensure_sub_admin_daily_usage_table_exists},
      {"ensure_user_hwid_table_exists", ensure_user_hwid_table_exists},
      {"ensure_user_performance_indexes", ensure_user_performance_indexes},
      {"ensure_table_fill_factors", [](D& db) { ensure_table_fill_factors(db, all_tables()); }},
      {"ensure_subadmin_calendar_system_column_exists",
       ensure_subadmin_calendar_system_column_exists},
  };
  return steps;
}

void run_schema_steps(db::Database& db) {
  for (const auto& step : schema_steps()) step.run(db);
}

void run_table_steps(db::Database& db) {
  for (const auto& step : schema_steps()) {
    if (std::string_view(step.name) != "ensure_postgres_max_connections") step.run(db);
  }
}

}  // namespace tarvo::core
