#include "core/upkeep_servers.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "support/db_engines.hpp"

namespace tarvo::core {
namespace {

struct Output {
  std::string printed;
  std::string logged;
};

Output captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {::testing::internal::GetCapturedStdout(), err};
}

// Every step of this module, in the order of the start-up.
void all_steps(db::Database& db) {
  ensure_node_communication_method_column_exists(db);
  ensure_node_display_order_column_exists(db);
  ensure_port_protocol_table_exists(db);
  ensure_tunnel_profile_columns_exist(db);
  ensure_tunnel_profile_visible_column_exists(db);
  ensure_port_display_name_column_exists(db);
  ensure_node_openvpn_display_name_column_exists(db);
  ensure_node_wg1_display_name_column_exists(db);
  ensure_node_agent_secret_column_exists(db);
  ensure_subadmin_protocol_columns_exist(db);
  ensure_wireguard_instance_table_exists(db);
  ensure_singbox_inbound_table_exists(db);
}

class ServerUpkeepTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
  }
  bool pg() const { return engine() == db::Engine::postgres; }

  // Runs statements in one committed unit of work; "{key}" is the engine's id column.
  void exec(const std::vector<std::string>& statements) {
    db::UnitOfWork uow(database());
    for (std::string sql : statements) {
      auto at = sql.find("{key}");
      if (at != std::string::npos) {
        sql.replace(at, 5, pg() ? "id SERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY");
      }
      db::execute(uow, sql);
    }
    uow.commit();
  }
  std::vector<std::string> columns(const std::string& table) {
    db::UnitOfWork uow(database());
    return db::Inspector(uow.raw(), engine()).column_names(table);
  }
  bool has_table(const std::string& table) {
    db::UnitOfWork uow(database());
    return db::Inspector(uow.raw(), engine()).has_table(table);
  }
  std::vector<std::string> index_names(const std::string& table) {
    db::UnitOfWork uow(database());
    std::vector<std::string> names;
    for (const auto& i : db::Inspector(uow.raw(), engine()).indexes(table)) {
      names.push_back(i.name);
    }
    return names;
  }
  // The value of a column in the row with id 1, booleans as "1"/"0", NULL as "NULL".
  std::string value(const std::string& table, const std::string& column) {
    db::UnitOfWork uow(database());
    auto rows = db::query(uow, "SELECT CAST(" + column + " AS TEXT) AS v FROM " +
                                   db::quote_identifier(table) + " WHERE id = 1");
    if (rows.empty()) return "no row";
    auto v = rows[0]["v"];
    if (!v) return "NULL";
    if (*v == "true") return "1";
    if (*v == "false") return "0";
    return *v;
  }
  // The user and sub_admin tables as far as these steps look at them, current.
  void make_current_user_tables() {
    exec(
        {"CREATE TABLE \"user\" ({key}, allowed_wg_instances TEXT, enable_singbox BOOLEAN, "
         "singbox_uuid VARCHAR(36), singbox_password VARCHAR(64), allowed_singbox_inbounds "
         "TEXT)",
         "CREATE TABLE sub_admin ({key}, allowed_wg_instances TEXT, allow_openvpn BOOLEAN, "
         "allow_l2tp BOOLEAN, allow_cisco BOOLEAN, allow_wg1 BOOLEAN, allow_singbox BOOLEAN, "
         "allowed_singbox_inbounds TEXT)"});
  }
  void drop_all() {
    for (const char* t :
         {"port_server_association", "wireguard_server_association", "singbox_server_association",
          "tunnel_profile", "node", "port_protocol", "wireguard_instance", "singbox_inbound",
          "wg_server_identity", "user", "sub_admin"}) {
      if (has_table(t)) exec({"DROP TABLE " + db::quote_identifier(t)});
    }
  }
};

TEST_P(ServerUpkeepTest, CurrentSchemaChangesNothingButTheDefaultInstance) {
  db::create_all(database(), server_tables());
  make_current_user_tables();
  auto first = captured([&] { all_steps(database()); });
  EXPECT_EQ(first.printed, "");
  EXPECT_EQ(first.logged, "");
  // A node table made from the declaration keeps its own index only.
  EXPECT_EQ(index_names("node"), std::vector<std::string>{"ix_node_display_order"});

  db::UnitOfWork uow(database());
  auto rows = wireguard_instances().select(uow);
  ASSERT_EQ(rows.size(), 1u);
  const auto& wg1 = rows[0];
  EXPECT_EQ(wg1.name, "wg1");
  EXPECT_EQ(wg1.port, 51821);
  EXPECT_EQ(wg1.subnet, "10.201.0.0/16");
  EXPECT_EQ(wg1.is_default, true);
  EXPECT_EQ(wg1.is_active, true);
  EXPECT_EQ(wg1.display_name, "WireGuard Default");
  EXPECT_EQ(wg1.dns, "1.1.1.1");
  EXPECT_EQ(wg1.allowed_ips, "0.0.0.0/0, ::/0");
  EXPECT_EQ(wg1.keepalive, 25);
  EXPECT_FALSE(wg1.mtu);
  EXPECT_EQ(wg1.created_at, (db::DateTime{2024, 3, 20, 12, 0, 0, 250000}));

  // A second start adds nothing; a deleted default row comes back with a new id, and a row of
  // that name is left as it is.
  EXPECT_EQ(captured([&] { all_steps(database()); }).printed, "");
  EXPECT_EQ(wireguard_instances().count(uow), 1);
  wireguard_instances().remove(uow, wg1.id);
  uow.commit();
  all_steps(database());
  auto again = wireguard_instances().first(uow, "WHERE name = 'wg1'");
  ASSERT_TRUE(again);
  if (pg()) {
    EXPECT_GT(again->id, wg1.id);  // SQLite gives one above the largest stored id
  }
  again->port = 1;
  wireguard_instances().update(uow, *again);
  uow.commit();
  all_steps(database());
  EXPECT_EQ(wireguard_instances().get(uow, again->id)->port, 1);
}

TEST_P(ServerUpkeepTest, MissingTablesAreSkippedOrCreatedWhole) {
  auto out = captured([&] { all_steps(database()); });
  EXPECT_EQ(out.printed,
            "Table 'port_protocol' created successfully.\n"
            "Table 'port_server_association' created successfully.\n");
  EXPECT_EQ(out.logged, "");
  for (const char* t :
       {"port_protocol", "port_server_association", "wireguard_instance",
        "wireguard_server_association", "singbox_inbound", "singbox_server_association"}) {
    EXPECT_TRUE(has_table(t)) << t;
  }
  for (const char* t : {"node", "tunnel_profile", "user", "sub_admin"}) {
    EXPECT_FALSE(has_table(t)) << t;
  }
  EXPECT_EQ(columns("singbox_inbound").size(), singbox_inbound_table().columns.size());
  EXPECT_EQ(index_names("singbox_server_association"),
            std::vector<std::string>{"idx_singbox_server_identifier"});
}

TEST_P(ServerUpkeepTest, OldTablesGetTheLateColumnsOnce) {
  struct Expect {
    const char* table;
    const char* column;
    const char* value;  // in the row that existed before
  };
  struct Case {
    void (*step)(db::Database&);
    std::vector<std::string> old_tables;
    std::vector<Expect> added;
    std::string printed;
  } cases[] = {
      {ensure_node_communication_method_column_exists,
       {"CREATE TABLE node ({key}, name VARCHAR(80))"},
       {{"node", "communication_method", "wireguard"}},
       "Migration: Added 'communication_method' column to node table.\n"},
      {ensure_node_display_order_column_exists,
       {"CREATE TABLE node ({key}, name VARCHAR(80))"},
       {{"node", "display_order", "0"}},
       "Migration: Column 'display_order' and its index added to 'node' table.\n"},
      {ensure_tunnel_profile_columns_exist,
       {"CREATE TABLE tunnel_profile ({key}, name VARCHAR(100), show_l2tp BOOLEAN)"},
       {{"tunnel_profile", "show_openvpn", "1"},
        {"tunnel_profile", "show_cisco", "1"},
        {"tunnel_profile", "allowed_openvpn_ports", "NULL"}},
       ""},
      {ensure_tunnel_profile_visible_column_exists,
       {"CREATE TABLE tunnel_profile ({key}, name VARCHAR(100))"},
       {{"tunnel_profile", "visible", "1"}},
       "Migration: Added 'visible' column to tunnel_profile table.\n"},
      {ensure_node_openvpn_display_name_column_exists,
       {"CREATE TABLE node ({key}, name VARCHAR(80))"},
       {{"node", "openvpn_display_name", "NULL"}},
       "Migration: Added 'openvpn_display_name' column to node table.\n"},
      {ensure_node_wg1_display_name_column_exists,
       {"CREATE TABLE node ({key}, name VARCHAR(80))"},
       {{"node", "wg1_display_name", "NULL"}},
       "Migration: Added 'wg1_display_name' column to node table.\n"},
      {ensure_node_agent_secret_column_exists,
       {"CREATE TABLE node ({key}, name VARCHAR(80))"},
       {{"node", "agent_secret", "NULL"}},
       "Migration: Added 'agent_secret' column to node table.\n"},
      {ensure_port_protocol_table_exists,
       {"CREATE TABLE port_protocol ({key}, public_port INTEGER)"},
       {{"port_protocol", "management_port", "0"}},
       "Table 'port_server_association' created successfully.\n"
       "Migration: Added 'management_port' column.\n"},
      {ensure_port_display_name_column_exists,
       {"CREATE TABLE port_protocol ({key}, public_port INTEGER)"},
       {{"port_protocol", "display_name", "NULL"}},
       "Migration: Added 'display_name' column to port_protocol table.\n"},
      {ensure_wireguard_instance_table_exists,
       {"CREATE TABLE \"user\" ({key}, username VARCHAR(80))",
        "CREATE TABLE sub_admin ({key}, username VARCHAR(80))",
        "CREATE TABLE tunnel_profile ({key}, name VARCHAR(100))"},
       {{"user", "allowed_wg_instances", "NULL"},
        {"sub_admin", "allowed_wg_instances", "NULL"},
        {"tunnel_profile", "allowed_wg_instances", "NULL"},
        {"wireguard_instance", "name", "wg1"}},
       ""},
      {ensure_wireguard_instance_table_exists,  // no sub_admin table
       {"CREATE TABLE \"user\" ({key}, username VARCHAR(80))",
        "CREATE TABLE tunnel_profile ({key}, name VARCHAR(100))"},
       {{"user", "allowed_wg_instances", "NULL"},
        {"tunnel_profile", "allowed_wg_instances", "NULL"}},
       ""},
      {ensure_subadmin_protocol_columns_exist,
       {"CREATE TABLE sub_admin ({key}, username VARCHAR(80), allow_l2tp BOOLEAN)"},
       {{"sub_admin", "allow_openvpn", "1"},
        {"sub_admin", "allow_cisco", "1"},
        {"sub_admin", "allow_wg1", "1"}},
       "Migration: Added column 'allow_openvpn' to sub_admin.\n"
       "Migration: Added column 'allow_cisco' to sub_admin.\n"
       "Migration: Added column 'allow_wg1' to sub_admin.\n"},
      {ensure_singbox_inbound_table_exists,
       {"CREATE TABLE singbox_inbound ({key}, tag VARCHAR(50), flow VARCHAR(30))",
        "CREATE TABLE \"user\" ({key}, username VARCHAR(80))",
        "CREATE TABLE sub_admin ({key}, username VARCHAR(80))",
        "CREATE TABLE tunnel_profile ({key}, name VARCHAR(100))"},
       {{"singbox_inbound", "ss_server_key", "NULL"},
        {"singbox_inbound", "hy2_up_mbps", "NULL"},
        {"singbox_inbound", "hy2_down_mbps", "NULL"},
        {"singbox_inbound", "hy2_obfs_password", "NULL"},
        {"singbox_inbound", "hy2_masquerade_url", "NULL"},
        {"user", "enable_singbox", "0"},
        {"user", "singbox_uuid", "NULL"},
        {"user", "singbox_password", "NULL"},
        {"user", "allowed_singbox_inbounds", "NULL"},
        {"sub_admin", "allow_singbox", "1"},
        {"sub_admin", "allowed_singbox_inbounds", "NULL"},
        {"tunnel_profile", "show_singbox", "1"},
        {"tunnel_profile", "allowed_singbox_inbounds", "NULL"}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++));
    exec(c.old_tables);
    for (const auto& sql : c.old_tables) {
      std::string table = sql.substr(13, sql.find(" (") - 13);  // after "CREATE TABLE "
      exec({"INSERT INTO " + table + " (id) VALUES (1)"});
    }
    auto first = captured([&] { c.step(database()); });
    EXPECT_EQ(first.printed, c.printed);
    EXPECT_EQ(first.logged, "");
    for (const auto& e : c.added) {
      EXPECT_EQ(value(e.table, e.column), e.value) << e.table << "." << e.column;
    }
    auto second = captured([&] { c.step(database()); });
    EXPECT_EQ(second.printed, "");
    EXPECT_EQ(second.logged, "");
    drop_all();
  }
}

TEST_P(ServerUpkeepTest, DisplayOrderComesWithItsIndex) {
  exec({"CREATE TABLE node ({key}, name VARCHAR(80))"});
  captured([&] { ensure_node_display_order_column_exists(database()); });
  EXPECT_EQ(index_names("node"), std::vector<std::string>{"idx_node_display_order"});
}

// On PostgreSQL a failed addition aborts the step's transaction: what the step added before
// it is undone, and the next start tries again. A view stands in for a table that refuses
// ALTER TABLE.
TEST_P(ServerUpkeepTest, FailedAdditionsAreReportedAndUndone) {
  if (!pg()) GTEST_SKIP() << "SQLite lists no views as tables";
  exec({"CREATE TABLE admins ({key}, username VARCHAR(80))",
        "CREATE VIEW sub_admin AS SELECT * FROM admins",
        "CREATE TABLE \"user\" ({key}, username VARCHAR(80))",
        "CREATE TABLE tunnel_profile ({key}, name VARCHAR(100))"});

  auto out = captured([&] { ensure_subadmin_protocol_columns_exist(database()); });
  for (const char* column : {"allow_openvpn", "allow_l2tp", "allow_cisco", "allow_wg1"}) {
    EXPECT_NE(out.printed.find(std::string("Migration info for ") + column + ": "),
              std::string::npos)
        << out.printed;
  }
  EXPECT_EQ(out.printed.find("Migration: Added"), std::string::npos);
  EXPECT_EQ(out.logged, "");

  out = captured([&] { ensure_singbox_inbound_table_exists(database()); });
  EXPECT_EQ(out.printed, "");
  EXPECT_EQ(out.logged.rfind("Migration Error (sing-box inbounds): ", 0), 0u) << out.logged;
  EXPECT_EQ(out.logged.find("Migration Error", 1), std::string::npos) << out.logged;
  // The tables it created stay; the user columns it added went with the rollback, and
  // tunnel_profile was not reached.
  EXPECT_TRUE(has_table("singbox_inbound"));
  EXPECT_EQ(columns("user"), (std::vector<std::string>{"id", "username"}));
  EXPECT_EQ(columns("tunnel_profile"), (std::vector<std::string>{"id", "name"}));
}

TARVO_ON_BOTH_ENGINES(ServerUpkeepTest);

}  // namespace
}  // namespace tarvo::core
