// The declared tables of the servers and protocol instances, columns in stored order.
#include "core/model/servers.hpp"

#include "db/column_defaults.hpp"

namespace tarvo::core {
namespace {

using db::Column;
using db::ColumnType;

Column key() {
  return {.name = "id", .type = ColumnType::integer, .primary_key = true};
}
Column integer(const char* name, bool required = false) {
  return {.name = name, .type = ColumnType::integer, .required = required};
}
Column varchar(const char* name, int length, bool required = false) {
  return {.name = name, .type = ColumnType::string, .length = length, .required = required};
}
Column text(const char* name) {
  return {.name = name, .type = ColumnType::text};
}
Column boolean(const char* name, bool required = false) {
  return {.name = name, .type = ColumnType::boolean, .required = required};
}
Column datetime(const char* name) {
  return {.name = name, .type = ColumnType::datetime};
}
Column unique(Column c) {
  c.unique = true;
  return c;
}
Column indexed(Column c) {
  c.indexed = true;
  return c;
}
Column references(Column c, const char* target) {
  c.references = target;
  return c;
}

// A plain table tying one object column to server identifiers; the pair is the key.
db::Table association(const char* name, const char* object_column, const char* target,
                      const char* index) {
  return {
      name,
      {references(integer(object_column, true), target), varchar("server_identifier", 50, true)},
      {},
      {{index, {"server_identifier"}, false}},
      {object_column, "server_identifier"}};
}

}  // namespace

const db::Table& node_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"node",
                                  {
                                      key(),
                                      varchar("name", 80, true),
                                      varchar("ip_address", 255, true),
                                      varchar("ssh_password", 120, true),
                                      varchar("openvpn_port", 10, true),
                                      varchar("protocol", 10, true),
                                      varchar("status", 20),
                                      datetime("last_checked"),
                                      varchar("wg_ip", 20),
                                      varchar("wg_public_key", 255),
                                      boolean("show_main_config", true),
                                      indexed(integer("display_order", true)),
                                      varchar("communication_method", 20, true),
                                      integer("cisco_port"),
                                      integer("wg1_port"),
                                      varchar("wg1_public_key", 255),
                                      varchar("wg1_dns", 255),
                                      integer("wg1_mtu"),
                                      text("wg1_allowed_ips"),
                                      varchar("openvpn_display_name", 100),
                                      varchar("wg1_display_name", 100),
                                      varchar("agent_secret", 128),
                                  },
                                  {},
                                  {},
                                  {}},
                        {{"openvpn_port", "1194"},
                         {"protocol", "udp"},
                         {"status", "offline"},
                         {"show_main_config", "true"},
                         {"display_order", "0"},
                         {"communication_method", "wireguard"}});
  return t;
}

const db::Table& tunnel_profile_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"tunnel_profile",
                                  {
                                      key(),
                                      varchar("server_type", 10, true),
                                      references(integer("node_id"), "node.id"),
                                      varchar("name", 100, true),
                                      varchar("address", 255, true),
                                      boolean("visible"),
                                      boolean("show_openvpn", true),
                                      boolean("show_cisco", true),
                                      boolean("show_l2tp", true),
                                      boolean("show_wg1", true),
                                      text("allowed_wg_instances"),
                                      text("allowed_openvpn_ports"),
                                      boolean("show_singbox", true),
                                      text("allowed_singbox_inbounds"),
                                  },
                                  {},
                                  {},
                                  {}},
                        {{"server_type", "main"},
                         {"visible", "true"},
                         {"show_openvpn", "true"},
                         {"show_cisco", "true"},
                         {"show_l2tp", "true"},
                         {"show_wg1", "true"},
                         {"show_singbox", "true"}});
  return t;
}

const db::Table& port_protocol_table() {
  static const db::Table t =
      db::with_defaults(db::Table{"port_protocol",
                                  {
                                      key(),
                                      integer("public_port", true),
                                      varchar("protocol", 4, true),
                                      unique(integer("management_port", true)),
                                      boolean("is_active", true),
                                      datetime("created_at"),
                                      varchar("display_name", 100),
                                  },
                                  {{"_public_port_protocol_uc", {"public_port", "protocol"}}},
                                  {},
                                  {}},
                        {{"is_active", "true"}, {"created_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& port_server_association_table() {
  static const db::Table t = association("port_server_association", "port_id", "port_protocol.id",
                                         "idx_port_server_identifier");
  return t;
}

const db::Table& wireguard_instance_table() {
  static const db::Table t = db::with_defaults(db::Table{"wireguard_instance",
                                                         {
                                                             key(),
                                                             unique(varchar("name", 20, true)),
                                                             integer("port", true),
                                                             varchar("subnet", 50, true),
                                                             boolean("is_active"),
                                                             boolean("is_default"),
                                                             varchar("display_name", 100),
                                                             datetime("created_at"),
                                                             varchar("dns", 255),
                                                             integer("mtu"),
                                                             text("allowed_ips"),
                                                             integer("keepalive"),
                                                         },
                                                         {},
                                                         {},
                                                         {}},
                                               {{"is_active", "true"},
                                                {"is_default", "false"},
                                                {"created_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& wireguard_server_association_table() {
  static const db::Table t = association("wireguard_server_association", "instance_id",
                                         "wireguard_instance.id", "idx_wg_server_identifier");
  return t;
}

const db::Table& wg_server_identity_table() {
  static const db::Table t = db::with_defaults(
      db::Table{"wg_server_identity",
                {
                    key(),
                    indexed(integer("node_id")),
                    indexed(varchar("ip_address", 255)),
                    indexed(varchar("iface", 32, true)),
                    varchar("private_key", 100, true),
                    varchar("public_key", 100, true),
                    varchar("origin", 20),
                    datetime("applied_at"),
                    datetime("created_at"),
                    datetime("updated_at"),
                },
                {},
                {},
                {}},
      {{"created_at", db::ColumnDefault::now_local}, {"updated_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& singbox_inbound_table() {
  static const db::Table t = db::with_defaults(db::Table{"singbox_inbound",
                                                         {
                                                             key(),
                                                             unique(varchar("tag", 50, true)),
                                                             varchar("type", 20, true),
                                                             integer("listen_port", true),
                                                             varchar("transport", 20),
                                                             varchar("transport_path", 255),
                                                             varchar("security", 20, true),
                                                             varchar("tls_cert_path", 255),
                                                             varchar("tls_key_path", 255),
                                                             varchar("reality_private_key", 100),
                                                             varchar("reality_public_key", 100),
                                                             text("reality_short_ids"),
                                                             varchar("reality_server_name", 255),
                                                             varchar("reality_dest", 255),
                                                             varchar("ss_server_key", 64),
                                                             varchar("flow", 30),
                                                             integer("hy2_up_mbps"),
                                                             integer("hy2_down_mbps"),
                                                             varchar("hy2_obfs_password", 64),
                                                             varchar("hy2_masquerade_url", 255),
                                                             boolean("is_active"),
                                                             boolean("is_default"),
                                                             varchar("display_name", 100),
                                                             datetime("created_at"),
                                                         },
                                                         {},
                                                         {},
                                                         {}},
                                               {{"security", "none"},
                                                {"is_active", "true"},
                                                {"is_default", "false"},
                                                {"created_at", db::ColumnDefault::now_local}});
  return t;
}

const db::Table& singbox_server_association_table() {
  static const db::Table t = association("singbox_server_association", "inbound_id",
                                         "singbox_inbound.id", "idx_singbox_server_identifier");
  return t;
}

std::vector<const db::Table*> server_tables() {
  return {&node_table(),
          &tunnel_profile_table(),
          &wireguard_instance_table(),
          &wireguard_server_association_table(),
          &wg_server_identity_table(),
          &singbox_inbound_table(),
          &singbox_server_association_table(),
          &port_server_association_table(),
          &port_protocol_table()};
}

}  // namespace tarvo::core
