#include "core/upkeep_users.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <soci/soci.h>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "support/db_engines.hpp"

namespace tarvo::core {
namespace upkeep_users_pg {
namespace {

using Names = std::vector<std::string>;

struct Output {
  std::string printed;
  std::string logged;
};

class UserUpkeepTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    log_path_ = root().path("/root/panel.log");
    log::setup_panel_log(log_path_);
  }
  void TearDown() override {
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  // What a call printed and logged.
  Output run(const std::function<void()>& fn) {
    size_t before = read_log().size();
    ::testing::internal::CaptureStdout();
    fn();
    Output out;
    out.printed = ::testing::internal::GetCapturedStdout();
    out.logged = read_log().substr(before);
    return out;
  }
  std::string read_log() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Statements in autocommit mode.
  void sql(const std::string& statement) {
    db::UnitOfWork uow(database());
    uow.raw() << statement;
  }
  std::string key() const {
    return engine() == db::Engine::postgres ? "id SERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
  }
  Names columns(const std::string& table) {
    db::UnitOfWork uow(database());
    return db::Inspector(uow.raw(), engine()).column_names(table);
  }
  std::string type_of(const std::string& table, const std::string& column) {
    db::UnitOfWork uow(database());
    for (const auto& c : db::Inspector(uow.raw(), engine()).columns(table)) {
      if (c.name == column) return c.type;
    }
    return "";
  }
  bool has_table(const std::string& table) {
    db::UnitOfWork uow(database());
    return db::Inspector(uow.raw(), engine()).has_table(table);
  }
  // The first row of a query, every value as text ("NULL" for NULL).
  Names row(const std::string& query) {
    db::UnitOfWork uow(database());
    auto rows = db::query(uow, query);
    Names out;
    if (rows.empty()) return out;
    for (const auto& v : rows.front().values) out.push_back(v.value_or("NULL"));
    return out;
  }
  // Makes "ADD COLUMN <column>" fail on `table` for each column: SQLite finds an upper-case twin
  // (its column names ignore case), PostgreSQL a child table holding the column with another
  // type.
  void make_add_fail(const std::string& table, const Names& names) {
    std::string twin_columns;
    for (const auto& column : names) {
      if (engine() == db::Engine::sqlite) {
        std::string upper = column;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        sql("ALTER TABLE " + db::quote_identifier(table) + " ADD COLUMN " + upper + " INTEGER");
      }
      twin_columns += (twin_columns.empty() ? "" : ", ") + column + " INTEGER";
    }
    if (engine() == db::Engine::postgres) {
      sql("CREATE TABLE " + table + "_twin (" + twin_columns + ") INHERITS (" +
          db::quote_identifier(table) + ")");
    }
  }
  // The tables of other groups that the user steps extend, with every late column.
  void make_current_node_tables() {
    sql("CREATE TABLE node (" + key() +
        ", name VARCHAR(80), cisco_port INTEGER, wg1_port INTEGER, wg1_public_key "
        "VARCHAR(255), wg1_dns VARCHAR(255), wg1_mtu INTEGER, wg1_allowed_ips TEXT)");
    sql("CREATE TABLE tunnel_profile (" + key() + ", name VARCHAR(80), show_wg1 BOOLEAN)");
  }

  // Every step of this module, in start-up order.
  void run_all_steps() {
    ensure_user_token_salt_column_exists(database());
    ensure_ssl_domain_table_exists(database());
    ensure_ssl_domain_status_columns_exist(database());
    ensure_subadmin_table_columns_exist(database());
    ensure_user_l2tp_columns_exist(database());
    ensure_cisco_columns_exist(database());
    ensure_wg1_columns_exist(database());
    ensure_user_disable_reason_column_exists(database());
    ensure_user_openvpn_column_exists(database());
    ensure_sub_admin_daily_usage_table_exists(database());
    ensure_user_hwid_table_exists(database());
    ensure_user_performance_indexes(database());
    ensure_subadmin_calendar_system_column_exists(database());
  }
  void run_user_steps() {
    ensure_user_token_salt_column_exists(database());
    ensure_user_l2tp_columns_exist(database());
    ensure_cisco_columns_exist(database());
    ensure_wg1_columns_exist(database());
    ensure_user_disable_reason_column_exists(database());
    ensure_user_openvpn_column_exists(database());
  }

  std::string log_path_;
};

TEST_P(UserUpkeepTest, CurrentSchemaChangesNothing) {
  db::create_all(database(), user_tables());
  make_current_node_tables();
  Names user_columns = columns("user");
  for (int start = 0; start < 2; ++start) {
    auto out = run([&] { run_all_steps(); });
    EXPECT_EQ(out.printed,
              "Migration: Ensured unique index for sub_admin.panel_path.\n"
              "✅ Cisco columns ensured.\n");
    EXPECT_EQ(out.logged, "");
  }
  EXPECT_EQ(columns("user"), user_columns);
  EXPECT_EQ(columns("sub_admin").size(), 31u);
}

TEST_P(UserUpkeepTest, OldUserNodeAndProfileTablesGetTheLateColumns) {
  sql("CREATE TABLE \"user\" (" + key() + ", username VARCHAR(80))");
  sql("INSERT INTO \"user\" (username) VALUES ('old')");
  sql("CREATE TABLE node (" + key() + ", name VARCHAR(80))");
  sql("CREATE TABLE tunnel_profile (" + key() + ", name VARCHAR(80))");
  sql("INSERT INTO tunnel_profile (name) VALUES ('p')");

  auto out = run([&] { run_user_steps(); });
  EXPECT_EQ(out.printed,
            "✅ Cisco columns ensured.\n"
            "Migration: Column 'disable_reason' added to 'user' table.\n"
            "Migration: Added 'enable_openvpn' column to user table.\n");
  EXPECT_EQ(out.logged,
            "Migration: Added 'token_salt' column to user table. Existing users are untouched.\n");
  EXPECT_EQ(columns("user"),
            (Names{"id", "username", "token_salt", "enable_l2tp", "l2tp_password", "enable_cisco",
                   "cisco_password", "enable_wg1", "wg1_private_key", "wg1_public_key", "wg1_ip",
                   "disable_reason", "enable_openvpn"}));
  EXPECT_EQ(columns("node"), (Names{"id", "name", "cisco_port", "wg1_port", "wg1_public_key",
                                    "wg1_dns", "wg1_mtu", "wg1_allowed_ips"}));
  EXPECT_EQ(type_of("node", "wg1_allowed_ips"), "VARCHAR(255)");
  EXPECT_EQ(type_of("user", "token_salt"), "VARCHAR(16)");
  // The existing rows take the statements' defaults.
  EXPECT_EQ(row("SELECT CAST(enable_openvpn AS INTEGER), CAST(enable_l2tp AS INTEGER), "
                "CAST(enable_cisco AS INTEGER), CAST(enable_wg1 AS INTEGER), token_salt, "
                "l2tp_password, wg1_ip, disable_reason FROM \"user\""),
            (Names{"1", "0", "0", "0", "NULL", "NULL", "NULL", "NULL"}));
  EXPECT_EQ(row("SELECT CAST(show_wg1 AS INTEGER) FROM tunnel_profile"), (Names{"1"}));

  auto again = run([&] { run_user_steps(); });
  EXPECT_EQ(again.printed, "✅ Cisco columns ensured.\n");
  EXPECT_EQ(again.logged, "");
}

TEST_P(UserUpkeepTest, UserStatementFailuresAreReportedAndStopTheirStep) {
  sql("CREATE TABLE \"user\" (" + key() + ", username VARCHAR(80))");
  sql("CREATE TABLE node (" + key() + ", name VARCHAR(80))");
  make_add_fail("user", {"token_salt", "l2tp_password", "cisco_password", "wg1_ip",
                         "disable_reason", "enable_openvpn"});
  auto out = run([&] { run_user_steps(); });
  auto has_line = [](const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
  };
  EXPECT_TRUE(has_line(out.printed, "Migration Error: ")) << out.printed;
  EXPECT_TRUE(has_line(out.printed, "⚠️ Cisco Migration Warning: ")) << out.printed;
  EXPECT_FALSE(has_line(out.printed, "✅ Cisco columns ensured.")) << out.printed;
  for (const char* start :
       {"Failed to add token_salt column: ", "Migration Error (WireGuard wg1): ",
        "Could not add column disable_reason to user table: ",
        "Failed to add enable_openvpn column: "}) {
    EXPECT_TRUE(has_line(out.logged, start)) << start << " in " << out.logged;
  }
  // SQLite keeps what was added before a failure; PostgreSQL's transaction keeps nothing. A
  // failure on user ends the step before node is looked at.
  bool sqlite = engine() == db::Engine::sqlite;
  Names user = columns("user");
  for (const char* added : {"enable_l2tp", "enable_cisco", "enable_wg1", "wg1_public_key"}) {
    EXPECT_EQ(std::count(user.begin(), user.end(), added), sqlite ? 1 : 0) << added;
  }
  EXPECT_EQ(columns("node"), (Names{"id", "name"}));
}

TEST_P(UserUpkeepTest, MissingUserAndSubAdminTables) {
  sql("CREATE TABLE node (" + key() + ", name VARCHAR(80))");
  auto out = run([&] {
    run_user_steps();
    ensure_subadmin_table_columns_exist(database());
    ensure_subadmin_calendar_system_column_exists(database());
    ensure_ssl_domain_status_columns_exist(database());
    ensure_user_performance_indexes(database());
  });
  EXPECT_EQ(out.printed.rfind("⚠️ Cisco Migration Warning: ", 0), 0u) << out.printed;
  EXPECT_EQ(std::count(out.printed.begin(), out.printed.end(), '\n'), 1);
  EXPECT_EQ(out.logged.rfind("Migration Error (user performance indexes): ", 0), 0u) << out.logged;
  // The wg1 step still handles the node table; the Cisco step stopped before it.
  EXPECT_EQ(columns("node"), (Names{"id", "name", "wg1_port", "wg1_public_key", "wg1_dns",
                                    "wg1_mtu", "wg1_allowed_ips"}));
}

TEST_P(UserUpkeepTest, OldSubAdminTableGetsTheLateColumns) {
  sql("CREATE TABLE sub_admin (" + key() +
      ", username VARCHAR(80) NOT NULL, password_hash VARCHAR(256) NOT NULL)");
  sql("INSERT INTO sub_admin (username, password_hash) VALUES ('r', 'h')");
  auto out = run([&] {
    ensure_subadmin_table_columns_exist(database());
    ensure_subadmin_calendar_system_column_exists(database());
  });
  Names late = {"total_data_used_bytes",
                "quota_exceeded",
                "subscription_port",
                "panel_port",
                "panel_path",
                "telegram_id",
                "allocation_mode",
                "price_per_gb",
                "wallet_balance",
                "currency_unit",
                "custom_subpage_html",
                "custom_subpage_script",
                "subpage_app_links"};
  std::string expected;
  for (const auto& c : late) expected += "Migration: Added column '" + c + "' to sub_admin.\n";
  expected +=
      "Migration: Ensured unique index for sub_admin.panel_path.\n"
      "Migration: Added 'calendar_system' column to sub_admin table.\n";
  EXPECT_EQ(out.printed, expected);
  EXPECT_EQ(out.logged, "");
  EXPECT_EQ(row("SELECT total_data_used_bytes, CAST(quota_exceeded AS INTEGER), "
                "CAST(price_per_gb AS INTEGER), CAST(wallet_balance AS INTEGER), allocation_mode, "
                "currency_unit, calendar_system, panel_path, telegram_id FROM sub_admin"),
            (Names{"0", "0", "0", "0", "standard", "TOMAN", "gregorian", "NULL", "NULL"}));
  EXPECT_EQ(type_of("sub_admin", "price_per_gb"),
            engine() == db::Engine::postgres ? "DOUBLE PRECISION" : "FLOAT");

  // The next start finds everything; the index line comes at every start.
  auto again = run([&] {
    ensure_subadmin_table_columns_exist(database());
    ensure_subadmin_calendar_system_column_exists(database());
  });
  EXPECT_EQ(again.printed, "Migration: Ensured unique index for sub_admin.panel_path.\n");
  EXPECT_EQ(again.logged, "");
}

TEST_P(UserUpkeepTest, SubAdminStatementFailuresAreReportedPerColumn) {
  sql("CREATE TABLE sub_admin (" + key() +
      ", username VARCHAR(80) NOT NULL, password_hash VARCHAR(256) NOT NULL, panel_path "
      "VARCHAR(80))");
  sql("INSERT INTO sub_admin (username, password_hash, panel_path) VALUES ('a', 'h', 'x')");
  sql("INSERT INTO sub_admin (username, password_hash, panel_path) VALUES ('b', 'h', 'x')");
  make_add_fail("sub_admin", {"telegram_id"});
  Names before = columns("sub_admin");
  auto out = run([&] { ensure_subadmin_table_columns_exist(database()); });
  EXPECT_EQ(out.logged, "");

  // SQLite sends each statement on its own; on PostgreSQL the failure aborts the transaction,
  // so every later statement fails too and the commit keeps nothing.
  bool pg = engine() == db::Engine::postgres;
  Names lines;
  std::istringstream in(out.printed);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Migration", 0) == 0) lines.push_back(line);  // error texts may run on
  }
  Names added_before = {"total_data_used_bytes", "quota_exceeded", "subscription_port",
                        "panel_port"};
  Names after = {"allocation_mode",  "price_per_gb",        "wallet_balance",
                 "currency_unit",    "custom_subpage_html", "custom_subpage_script",
                 "subpage_app_links"};
  Names expected;
  for (const auto& c : added_before) expected.push_back("Migration: Added column '" + c + "'");
  expected.push_back("Migration info for telegram_id: ");
  for (const auto& c : after) {
    expected.push_back(pg ? "Migration info for " + c + ": " : "Migration: Added column '" + c);
  }
  expected.push_back("Migration info for idx_sub_admin_panel_path_unique: ");
  ASSERT_EQ(lines.size(), expected.size()) << out.printed;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  }
  auto now = columns("sub_admin");
  EXPECT_EQ(now.size(), pg ? before.size() : before.size() + 11);
  EXPECT_EQ(row("SELECT count(*) FROM sub_admin WHERE panel_path = 'x'"), (Names{"2"}));
}

TEST_P(UserUpkeepTest, SslDomainColumnsAreAddedOneByOne) {
  sql("CREATE TABLE ssl_domain (" + key() + ", domain VARCHAR(255) NOT NULL, role VARCHAR(50))");
  sql("INSERT INTO ssl_domain (domain, role) VALUES ('a.example.com', 'main_panel')");
  make_add_fail("ssl_domain", {"last_error"});
  auto out = run([&] {
    ensure_ssl_domain_table_exists(database());
    ensure_ssl_domain_status_columns_exist(database());
  });
  EXPECT_EQ(out.printed,
            "Migration: Added 'status' column to ssl_domain table.\n"
            "Migration: Added 'last_issued_at' column to ssl_domain table.\n");
  EXPECT_EQ(out.logged.rfind("Migration failed for ssl_domain.last_error: ", 0), 0u) << out.logged;
  EXPECT_EQ(row("SELECT status, last_issued_at FROM ssl_domain"), (Names{"pending", "NULL"}));

  auto again = run([&] { ensure_ssl_domain_status_columns_exist(database()); });
  EXPECT_EQ(again.printed, "");
}

TEST_P(UserUpkeepTest, TableStepsCreateWhatIsMissing) {
  sql("CREATE TABLE sub_admin (" + key() + ", username VARCHAR(80))");
  sql("CREATE TABLE \"user\" (" + key() + ", username VARCHAR(80))");
  auto out = run([&] {
    ensure_ssl_domain_table_exists(database());
    ensure_sub_admin_daily_usage_table_exists(database());
    ensure_user_hwid_table_exists(database());
  });
  EXPECT_EQ(out.printed, "Table 'ssl_domain' created successfully.\n");
  EXPECT_EQ(out.logged, "");
  EXPECT_EQ(columns("ssl_domain").size(), 8u);
  EXPECT_EQ(columns("sub_admin_daily_usage").size(), 5u);
  EXPECT_EQ(columns("user_hwid").size(), 8u);

  auto again = run([&] {
    ensure_ssl_domain_table_exists(database());
    ensure_sub_admin_daily_usage_table_exists(database());
    ensure_user_hwid_table_exists(database());
  });
  EXPECT_EQ(again.printed, "");
  EXPECT_EQ(again.logged, "");
}

TEST_P(UserUpkeepTest, PerformanceIndexesStopAtTheFirstFailure) {
  sql("CREATE TABLE \"user\" (" + key() +
      ", expiry_date TIMESTAMP, disabled_until TIMESTAMP, data_limit NUMERIC(14, 2))");
  sql("CREATE TABLE idx_user_disabled_until (" + key() + ")");  // takes the index's name
  auto index_names = [&] {
    db::UnitOfWork uow(database());
    Names names;
    for (const auto& i : db::Inspector(uow.raw(), engine()).indexes("user")) {
      names.push_back(i.name);
    }
    return names;
  };
  auto out = run([&] { ensure_user_performance_indexes(database()); });
  EXPECT_EQ(out.printed, "");
  EXPECT_EQ(out.logged.rfind("Migration Error (user performance indexes): ", 0), 0u) << out.logged;
  EXPECT_EQ(index_names(), (Names{"idx_user_expiry_date"}));

  sql("DROP TABLE idx_user_disabled_until");
  for (int start = 0; start < 2; ++start) {
    auto next = run([&] { ensure_user_performance_indexes(database()); });
    EXPECT_EQ(next.printed + next.logged, "");
  }
  EXPECT_EQ(index_names(),
            (Names{"idx_user_data_limit", "idx_user_disabled_until", "idx_user_expiry_date"}));
}

TARVO_ON_BOTH_ENGINES(UserUpkeepTest);

}  // namespace
}  // namespace upkeep_users_pg
}  // namespace tarvo::core
