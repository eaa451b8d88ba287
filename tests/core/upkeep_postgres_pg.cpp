#include "core/upkeep_postgres.hpp"

#include <gtest/gtest.h>

#include "db/model.hpp"
#include "support/db_engines.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::core {
namespace {

using testing::printed;

// ---- The server's connection limit ----

class MaxConnectionsTest : public testing::TempRootTest {
 protected:
  testing::Standins standins_{{"systemctl"}};
  std::string conf(const std::string& cluster) {
    return "/etc/postgresql/" + cluster + "/postgresql.conf";
  }
};

TEST_F(MaxConnectionsTest, RewritesSettingLinesAndRestartsOnce) {
  struct Case {
    const char* before;
    const char* after;  // nullptr: unchanged
  } cases[] = {
      {"a = 1\n#max_connections = 100\t\t# (change requires restart)\nb = 2\n",
       "a = 1\nmax_connections = 500\nb = 2\n"},
      {"max_connections = 500 # ok\n", "max_connections = 500\n"},
      {"max_connections=100\n# max_connections = 20\n",
       "max_connections = 500\nmax_connections = 500\n"},
      {"a = 1\n\n  \nmax_connections = 7\n", "a = 1\nmax_connections = 500\n"},  // blanks go
      {"  max_connections =  500  \n", nullptr},
      {"max_connections = 500\nmax_connections = 20\n", nullptr},
      {"##max_connections = 20\nmax_connections_x = 3\n", nullptr},
      {"shared_buffers = 128MB\n", nullptr},
  };
  int i = 0;
  for (const auto& c : cases) root_.write(conf("c" + std::to_string(i++)), c.before);
  root_.write("/etc/postgresql/notes/postgresql.conf.bak", "max_connections = 1\n");
  EXPECT_EQ(printed([] { ensure_postgres_max_connections(); }), "");
  i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(root_.read(conf("c" + std::to_string(i++))), c.after ? c.after : c.before)
        << c.before;
  }
  EXPECT_EQ(root_.read("/etc/postgresql/notes/postgresql.conf.bak"), "max_connections = 1\n");
  EXPECT_EQ(standins_.lines(), (std::vector<std::string>{"systemctl restart postgresql"}));

  // A second start finds nothing to change and restarts nothing.
  standins_.clear_calls();
  ensure_postgres_max_connections();
  EXPECT_TRUE(standins_.calls().empty());
}

TEST_F(MaxConnectionsTest, NothingWithoutPsqlOrConfiguration) {
  ensure_postgres_max_connections();  // no /etc/postgresql
  EXPECT_TRUE(standins_.calls().empty());

  root_.write(conf("15/main"), "max_connections = 100\n");
  standins_.reply("bash", {.status = 1});  // `command -v psql` finds nothing
  ensure_postgres_max_connections();
  EXPECT_EQ(root_.read(conf("15/main")), "max_connections = 100\n");
  EXPECT_EQ(standins_.calls("systemctl").size(), 0u);
}

// ---- Column types and sequences ----

class PgFixesTest : public testing::EngineTest {
 protected:
  // The tables as an older release made them.
  void make_old_schema() {
    db::UnitOfWork uow(database());
    bool pg = engine() == db::Engine::postgres;
    std::string key = pg ? "id SERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
    for (const char* table : {"sub_admin", "port_protocol", "tunnel_profile"}) {
      db::execute(uow, std::string("CREATE TABLE ") + table + " (" + key +
                           (std::string(table) == "sub_admin"
                                ? ", total_data_used_bytes INTEGER, total_usage_quota_gb INTEGER"
                                : "") +
                           ")");
    }
    db::execute(uow, "CREATE TABLE node (" + key +
                         ", status VARCHAR(10), protocol VARCHAR(10), wg1_allowed_ips "
                         "VARCHAR(255))");
    db::execute(uow, "CREATE TABLE \"user\" (" + key +
                         ", download_bytes INTEGER, upload_bytes INTEGER, total_used_bytes "
                         "BIGINT, data_limit INTEGER, data_limit_unit VARCHAR(5), allowed_nodes "
                         "VARCHAR(255))");
    // Rows with explicit ids leave the sequences behind.
    db::execute(uow, "INSERT INTO \"user\" (id, data_limit) VALUES (41, 50)");
    db::execute(uow, "INSERT INTO node (id, status) VALUES (7, 'online')");
    uow.commit();
  }
  std::string type_of(const std::string& table, const std::string& column) {
    db::UnitOfWork uow(database());
    for (const auto& c : db::Inspector(uow.raw(), engine()).columns(table)) {
      if (c.name == column) return c.type;
    }
    return "";
  }
};

TEST_P(PgFixesTest, OldColumnsAreWidenedAndSequencesReset) {
  make_old_schema();
  auto all = [&] {
    return printed([&] {
      apply_critical_postgres_fixes(database());
      ensure_traffic_columns_are_bigint(database());
      ensure_decimal_limit_columns_are_numeric(database());
      ensure_allowed_ips_large_capacity(database());
      fix_postgres_node_status_length(database());
    });
  };
  std::string first = all();
  if (engine() == db::Engine::sqlite) {
    EXPECT_EQ(first, "");
    EXPECT_EQ(type_of("user", "data_limit"), "INTEGER");
    return;
  }
  EXPECT_EQ(
      first,
      ">>> Checking PostgreSQL Connection & Fixes...\n"
      "   - Checked/Fixed 'data_limit_unit' size.\n"
      "✅ PostgreSQL Ready & Fixes Applied.\n"
      ">>> 🔍 Checking column types for BigInt upgrade...\n"
      ">>> 🛠️ Upgrading user.download_bytes from integer to bigint...\n"
      ">>> ✅ user.download_bytes upgraded.\n"
      ">>> 🛠️ Upgrading user.upload_bytes from integer to bigint...\n"
      ">>> ✅ user.upload_bytes upgraded.\n"
      ">>> 🛠️ Upgrading sub_admin.total_data_used_bytes from integer to bigint...\n"
      ">>> ✅ sub_admin.total_data_used_bytes upgraded.\n"
      ">>> ✅ All traffic columns are verified as BIGINT.\n"
      ">>> 🛠️ Upgrading user.data_limit from integer to numeric(14,2)...\n"
      ">>> ✅ user.data_limit upgraded to numeric(14,2).\n"
      ">>> 🛠️ Upgrading sub_admin.total_usage_quota_gb from integer to numeric(14,2)...\n"
      ">>> ✅ sub_admin.total_usage_quota_gb upgraded to numeric(14,2).\n"
      "Migration: Upgraded node.wg1_allowed_ips to TEXT capacity.\n"
      "Migration: Upgraded user.allowed_nodes to TEXT capacity.\n"
      ">>> Checking Node status column length for PostgreSQL...\n"
      "✅ FIXED: Node status column length increased to VARCHAR(20).\n");
  EXPECT_EQ(type_of("user", "download_bytes"), "BIGINT");
  EXPECT_EQ(type_of("user", "data_limit"), "NUMERIC(14, 2)");
  EXPECT_EQ(type_of("user", "data_limit_unit"), "VARCHAR(10)");
  EXPECT_EQ(type_of("user", "allowed_nodes"), "TEXT");
  EXPECT_EQ(type_of("node", "status"), "VARCHAR(20)");
  EXPECT_EQ(type_of("node", "protocol"), "VARCHAR(50)");
  db::UnitOfWork uow(database());
  auto rows = db::query(uow, "SELECT CAST(data_limit AS TEXT) AS v FROM \"user\"");
  EXPECT_EQ(rows.at(0)["v"], "50.00");  // values are kept
  // The sequences continue above the largest stored id.
  auto user = db::query(uow, "INSERT INTO \"user\" (data_limit) VALUES (1) RETURNING id");
  EXPECT_EQ(user.at(0).integer("id"), 42);
  auto node = db::query(uow, "INSERT INTO node (status) VALUES ('x') RETURNING id");
  EXPECT_EQ(node.at(0).integer("id"), 8);
}

TEST_P(PgFixesTest, SecondStartIsQuietForTheCheckedUpgrades) {
  if (engine() == db::Engine::sqlite) GTEST_SKIP() << "nothing runs on SQLite";
  make_old_schema();
  printed([&] {
    ensure_traffic_columns_are_bigint(database());
    ensure_decimal_limit_columns_are_numeric(database());
  });
  EXPECT_EQ(printed([&] {
              ensure_traffic_columns_are_bigint(database());
              ensure_decimal_limit_columns_are_numeric(database());
            }),
            ">>> 🔍 Checking column types for BigInt upgrade...\n"
            ">>> ✅ All traffic columns are verified as BIGINT.\n");
}

TARVO_ON_BOTH_ENGINES(PgFixesTest);

TEST(PgFixesUnreachable, RetriesFiveTimesThenGivesUp) {
  db::Options o;
  o.engine = db::Engine::postgres;
  o.pg.host = "127.0.0.1";
  o.pg.port = "1";  // nothing listens there
  o.pg.user = "u";
  o.pg.dbname = "d";
  db::Database pg(o);
  int sleeps = 0;
  std::string out = printed([&] {
    apply_critical_postgres_fixes(pg, [&](double s) {
      EXPECT_EQ(s, 3);
      ++sleeps;
    });
  });
  EXPECT_EQ(sleeps, 4);
  EXPECT_TRUE(
      out.starts_with(">>> Checking PostgreSQL Connection & Fixes...\n"
                      "⚠️ DB Connection failed (Attempt 1/5). Retrying in 3s...\n"))
      << out;
  EXPECT_NE(out.find("(Attempt 4/5)"), std::string::npos);
  EXPECT_EQ(out.find("(Attempt 5/5)"), std::string::npos);
  EXPECT_NE(out.find("\n❌ DB Connection gave up: "), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvo::core
