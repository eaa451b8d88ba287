#pragma once
// Start-up upkeep of the server and protocol instance tables: each step looks at the live schema
// and adds only the tables and columns it lacks, so a second run changes nothing. Schema
// statements run in autocommit on SQLite and in the step's transaction on PostgreSQL. Unless a
// step says otherwise, its errors are reported and it returns normally.
#include "db/database.hpp"

namespace tarvo::core {

// node.communication_method ('wireguard', NOT NULL).
void ensure_node_communication_method_column_exists(db::Database& db);
// node.display_order (0, NOT NULL) with the index idx_node_display_order.
void ensure_node_display_order_column_exists(db::Database& db);
// tunnel_profile.show_openvpn, show_cisco, show_l2tp (true, NOT NULL) and allowed_openvpn_ports;
// silent. One commit for all four.
void ensure_tunnel_profile_columns_exist(db::Database& db);
// tunnel_profile.visible (true, NOT NULL). An error while reading the schema is let out.
void ensure_tunnel_profile_visible_column_exists(db::Database& db);
// node.openvpn_display_name and node.wg1_display_name.
void ensure_node_openvpn_display_name_column_exists(db::Database& db);
void ensure_node_wg1_display_name_column_exists(db::Database& db);
void ensure_node_agent_secret_column_exists(db::Database& db);

// Creates port_protocol and port_server_association when missing and adds
// port_protocol.management_port (0, NOT NULL). Errors while reading the schema or creating a
// table are let out.
void ensure_port_protocol_table_exists(db::Database& db);
// port_protocol.display_name.
void ensure_port_display_name_column_exists(db::Database& db);
// Creates wireguard_instance and wireguard_server_association when missing, adds
// allowed_wg_instances to user, sub_admin and tunnel_profile, and adds the default instance
// "wg1" when no row of that name exists. Silent on success.
void ensure_wireguard_instance_table_exists(db::Database& db);

// sub_admin.allow_openvpn, allow_l2tp, allow_cisco, allow_wg1 (true, NOT NULL), each addition
// tried by itself and all committed together.
void ensure_subadmin_protocol_columns_exist(db::Database& db);
// Creates singbox_inbound and singbox_server_association when missing and adds the late
// sing-box columns of singbox_inbound, user, sub_admin and tunnel_profile. Silent on success.
void ensure_singbox_inbound_table_exists(db::Database& db);

}  // namespace tarvo::core
