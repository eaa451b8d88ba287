#include "core/upkeep_servers.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::core {
namespace {

// The session for schema statements: autocommit on SQLite (each statement takes effect when it
// runs), the unit of work's transaction on PostgreSQL (a rollback undoes them).
soci::session& schema(db::UnitOfWork& uow) {
  return uow.database().is_postgres() ? uow.sql() : uow.raw();
}

db::Inspector inspect(db::UnitOfWork& uow) {
  return db::Inspector(uow.raw(), uow.database().engine());
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Creates a table with its indexes on a connection of its own; it exists at once, whatever the
// step does afterwards.
void create_now(db::Database& db, const db::Table& table) {
  db::UnitOfWork uow(db);
  db::create_table(uow.sql(), db.engine(), table);
  uow.commit();
}

// An error record; printed instead when the log cannot take it.
void log_error_or_print(const std::string& text) {
  try {
    log::write(log::Level::error, text);
  } catch (const std::exception&) {
    log::console(text);
  }
}

struct Addition {
  const char* column;
  const char* sql;
};

// Sends the statement of every addition whose column the live table lacks; the names are read
// once, before any change.
void add_missing(db::UnitOfWork& uow, db::Inspector& inspector, const std::string& table,
                 const std::vector<Addition>& additions) {
  auto names = inspector.column_names(table);
  for (const auto& a : additions) {
    if (!contains(names, a.column)) schema(uow) << a.sql;
  }
}

}  // namespace

// ---- node and tunnel_profile ----

void ensure_node_communication_method_column_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    if (!inspector.has_table("node")) return;
    if (contains(inspector.column_names("node"), "communication_method")) return;
    try {
      schema(uow) << "ALTER TABLE node ADD COLUMN communication_method VARCHAR(20) DEFAULT "
                     "'wireguard' NOT NULL;";
      uow.commit();
      log::console("Migration: Added 'communication_method' column to node table.");
    } catch (const std::exception& e) {
      uow.rollback();
      log::error("Migration failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    log::error("Error in ensure_node_communication_method_column_exists: {}", e.what());
  }
}

void ensure_node_display_order_column_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    if (!inspector.has_table("node")) return;
    if (contains(inspector.column_names("node"), "display_order")) return;
    try {
      schema(uow) << "ALTER TABLE node ADD COLUMN display_order INTEGER DEFAULT 0 NOT NULL;";
      schema(uow) << "CREATE INDEX IF NOT EXISTS idx_node_display_order ON node (display_order);";
      uow.commit();
      log::console("Migration: Column 'display_order' and its index added to 'node' table.");
    } catch (const std::exception& e) {
      uow.rollback();
      log::warning("Could not add column display_order to node table: {}", e.what());
    }
  } catch (const std::exception& e) {
    log::error("Error in ensure_node_display_order_column_exists: {}", e.what());
  }
}

void ensure_tunnel_profile_columns_exist(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    if (!inspector.has_table("tunnel_profile")) return;
    add_missing(uow, inspector, "tunnel_profile",
                {
                    {"show_openvpn",
                     "ALTER TABLE tunnel_profile ADD COLUMN show_openvpn BOOLEAN DEFAULT TRUE NOT "
                     "NULL;"},
                    {"show_cisco",
                     "ALTER TABLE tunnel_profile ADD COLUMN show_cisco BOOLEAN DEFAULT TRUE NOT "
                     "NULL;"},
                    {"show_l2tp",
                     "ALTER TABLE tunnel_profile ADD COLUMN show_l2tp BOOLEAN DEFAULT TRUE NOT "
                     "NULL;"},
                    {"allowed_openvpn_ports",
                     "ALTER TABLE tunnel_profile ADD COLUMN allowed_openvpn_ports TEXT;"},
                });
    uow.commit();
  } catch (const std::exception& e) {
    uow.rollback();
    log_error_or_print(std::string("Migration Error (tunnel_profile columns): ") + e.what());
  }
}

void ensure_tunnel_profile_visible_column_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  auto inspector = inspect(uow);
  if (!inspector.has_table("tunnel_profile")) return;
  if (contains(inspector.column_names("tunnel_profile"), "visible")) return;
  try {
    schema(uow) << "ALTER TABLE tunnel_profile ADD COLUMN visible BOOLEAN NOT NULL DEFAULT TRUE;";
    uow.commit();
    log::console("Migration: Added 'visible' column to tunnel_profile table.");
  } catch (const std::exception& e) {
    uow.rollback();
    log::error("Failed to add 'visible' column to tunnel_profile: {}", e.what());
  }
}

namespace {

// A column step with one guard over the whole step: the column is added when missing, then
// committed and reported.
void add_one_column(db::Database& db, const char* table, const char* column, const char* sql,
                    const char* success, const char* failure) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    if (!inspector.has_table(table)) return;
    if (contains(inspector.column_names(table), column)) return;
    schema(uow) << sql;
    uow.commit();
    log::console(success);
  } catch (const std::exception& e) {
    uow.rollback();
    log::error("{}{}", failure, e.what());
  }
}

}  // namespace

void ensure_node_openvpn_display_name_column_exists(db::Database& db) {
  add_one_column(db, "node", "openvpn_display_name",
                 "ALTER TABLE node ADD COLUMN openvpn_display_name VARCHAR(100);",
                 "Migration: Added 'openvpn_display_name' column to node table.",
                 "Failed to add openvpn_display_name to node: ");
}

void ensure_node_wg1_display_name_column_exists(db::Database& db) {
  add_one_column(db, "node", "wg1_display_name",
                 "ALTER TABLE node ADD COLUMN wg1_display_name VARCHAR(100);",
                 "Migration: Added 'wg1_display_name' column to node table.",
                 "Failed to add wg1_display_name to node: ");
}

void ensure_node_agent_secret_column_exists(db::Database& db) {
  add_one_column(db, "node", "agent_secret",
                 "ALTER TABLE node ADD COLUMN agent_secret VARCHAR(128);",
                 "Migration: Added 'agent_secret' column to node table.",
                 "Failed to add agent_secret to node: ");
}

// ---- Protocol instances ----

void ensure_port_protocol_table_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  auto inspector = inspect(uow);
  for (const db::Table* table : {&port_protocol_table(), &port_server_association_table()}) {
    if (inspector.has_table(table->name)) continue;
    create_now(db, *table);
    log::console("Table '" + table->name + "' created successfully.");
  }
  if (contains(inspector.column_names("port_protocol"), "management_port")) return;
  try {
    schema(uow) << "ALTER TABLE port_protocol ADD COLUMN management_port INTEGER NOT NULL DEFAULT "
                   "0;";
    uow.commit();
    log::console("Migration: Added 'management_port' column.");
  } catch (const std::exception& e) {
    uow.rollback();
    log::error("Could not add 'management_port' column: {}", e.what());
  }
}

void ensure_port_display_name_column_exists(db::Database& db) {
  add_one_column(db, "port_protocol", "display_name",
                 "ALTER TABLE port_protocol ADD COLUMN display_name VARCHAR(100);",
                 "Migration: Added 'display_name' column to port_protocol table.",
                 "Failed to add display_name to port_protocol: ");
}

void ensure_wireguard_instance_table_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    for (const db::Table* table :
         {&wireguard_instance_table(), &wireguard_server_association_table()}) {
      if (!inspector.has_table(table->name)) create_now(db, *table);
    }
    const std::pair<const char*, const char*> tables[] = {
        {"user", "ALTER TABLE \"user\" ADD COLUMN allowed_wg_instances TEXT;"},
        {"sub_admin", "ALTER TABLE sub_admin ADD COLUMN allowed_wg_instances TEXT;"},
        {"tunnel_profile", "ALTER TABLE tunnel_profile ADD COLUMN allowed_wg_instances TEXT;"},
    };
    for (const auto& [table, sql] : tables) {
      if (inspector.has_table(table)) {
        add_missing(uow, inspector, table, {{"allowed_wg_instances", sql}});
      }
    }
    uow.commit();

    if (!wireguard_instances().first(uow, "WHERE name = :n", {{"n", std::string("wg1")}})) {
      WireGuardInstance wg1{.name = "wg1",
                            .port = 51821,
                            .subnet = "10.201.0.0/16",
                            .is_active = true,
                            .is_default = true,
                            .display_name = "WireGuard Default",
                            .dns = "1.1.1.1",
                            .allowed_ips = "0.0.0.0/0, ::/0",
                            .keepalive = 25};
      wireguard_instances().insert(uow, wg1);
      uow.commit();
    }
  } catch (const std::exception& e) {
    uow.rollback();
    log_error_or_print(std::string("Migration Error (WireGuard instances): ") + e.what());
  }
}

// ---- Late protocol columns and the sing-box tables ----

void ensure_subadmin_protocol_columns_exist(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    if (!inspector.has_table("sub_admin")) return;
    auto names = inspector.column_names("sub_admin");
    const std::pair<const char*, const char*> columns[] = {
        {"allow_openvpn", "BOOLEAN DEFAULT TRUE NOT NULL"},
        {"allow_l2tp", "BOOLEAN DEFAULT TRUE NOT NULL"},
        {"allow_cisco", "BOOLEAN DEFAULT TRUE NOT NULL"},
        {"allow_wg1", "BOOLEAN DEFAULT TRUE NOT NULL"},
    };
    for (const auto& [column, definition] : columns) {
      if (contains(names, column)) continue;
      // Each addition by itself: a failed one is reported and the next is still tried (on
      // PostgreSQL the failure aborts the transaction, so the later ones fail as well).
      try {
        schema(uow) << std::string("ALTER TABLE sub_admin ADD COLUMN ") + column + " " +
                           definition + ";";
        log::console(std::string("Migration: Added column '") + column + "' to sub_admin.");
      } catch (const std::exception& e) {
        log::console(std::string("Migration info for ") + column + ": " + e.what());
      }
    }
    uow.commit();
  } catch (const std::exception& e) {
    log::error("Error in ensure_subadmin_protocol_columns_exist: {}", e.what());
  }
}

void ensure_singbox_inbound_table_exists(db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    auto inspector = inspect(uow);
    bool existed = inspector.has_table("singbox_inbound");
    if (!existed) create_now(db, singbox_inbound_table());
    if (!inspector.has_table("singbox_server_association")) {
      create_now(db, singbox_server_association_table());
    }
    if (existed) {
      add_missing(
          uow, inspector, "singbox_inbound",
          {
              {"ss_server_key",
               "ALTER TABLE singbox_inbound ADD COLUMN ss_server_key VARCHAR(64);"},
              {"flow", "ALTER TABLE singbox_inbound ADD COLUMN flow VARCHAR(30);"},
              {"hy2_up_mbps", "ALTER TABLE singbox_inbound ADD COLUMN hy2_up_mbps INTEGER;"},
              {"hy2_down_mbps", "ALTER TABLE singbox_inbound ADD COLUMN hy2_down_mbps INTEGER;"},
              {"hy2_obfs_password",
               "ALTER TABLE singbox_inbound ADD COLUMN hy2_obfs_password VARCHAR(64);"},
              {"hy2_masquerade_url",
               "ALTER TABLE singbox_inbound ADD COLUMN hy2_masquerade_url VARCHAR(255);"},
          });
    }
    const std::pair<const char*, std::vector<Addition>> others[] = {
        {"user",
         {
             {"enable_singbox",
              "ALTER TABLE \"user\" ADD COLUMN enable_singbox BOOLEAN NOT NULL DEFAULT FALSE;"},
             {"singbox_uuid", "ALTER TABLE \"user\" ADD COLUMN singbox_uuid VARCHAR(36);"},
             {"singbox_password", "ALTER TABLE \"user\" ADD COLUMN singbox_password VARCHAR(64);"},
             {"allowed_singbox_inbounds",
              "ALTER TABLE \"user\" ADD COLUMN allowed_singbox_inbounds TEXT;"},
         }},
        {"sub_admin",
         {
             {"allow_singbox",
              "ALTER TABLE sub_admin ADD COLUMN allow_singbox BOOLEAN NOT NULL DEFAULT TRUE;"},
             {"allowed_singbox_inbounds",
              "ALTER TABLE sub_admin ADD COLUMN allowed_singbox_inbounds TEXT;"},
         }},
        {"tunnel_profile",
         {
             {"show_singbox",
              "ALTER TABLE tunnel_profile ADD COLUMN show_singbox BOOLEAN NOT NULL DEFAULT TRUE;"},
             {"allowed_singbox_inbounds",
              "ALTER TABLE tunnel_profile ADD COLUMN allowed_singbox_inbounds TEXT;"},
         }},
    };
    for (const auto& [table, additions] : others) {
      if (inspector.has_table(table)) add_missing(uow, inspector, table, additions);
    }
    uow.commit();
  } catch (const std::exception& e) {
    uow.rollback();
    log_error_or_print(std::string("Migration Error (sing-box inbounds): ") + e.what());
  }
}

}  // namespace tarvo::core
