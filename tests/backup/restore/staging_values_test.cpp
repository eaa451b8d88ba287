// The check of a staged backup's values over a real SQLite file: each kind of bad value, the
// panel's own rules, and the good edge values and a populated panel that must pass.
#include "backup/restore/staging/values.hpp"

#include <gtest/gtest.h>

#include "backup/restore/merge/population.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup {
namespace {

class StagedValuesTest : public ::testing::Test {
 protected:
  // A staging file of the panel's schema whose user table, as a file from elsewhere may have
  // it, keeps any value (no NOT NULL); user 3 "alice", sub-admin 1 "bob", node 1 "n1", one
  // instance link and one day of usage, all good.
  std::unique_ptr<db::Database> staging(const std::string& change) {
    const std::string file = "/staging" + std::to_string(++made_) + ".db";
    root_.write(file, "");
    db::Options options;
    options.sqlite_path = root_.path(file);
    auto made = std::make_unique<db::Database>(options);
    core::create_all_tables(*made);
    db::UnitOfWork uow(*made);
    for (const char* sql : {
             "ALTER TABLE \"user\" RENAME TO user_declared",
             "CREATE TABLE \"user\" AS SELECT * FROM user_declared",
             "DROP TABLE user_declared",
             "INSERT INTO \"user\" (id, username, max_clients, data_limit, enable_openvpn, "
             "enable_l2tp, enable_cisco, enable_wg1, enable_singbox, expiry_date) VALUES (3, "
             "'alice', 2, 10.5, 1, 0, 0, 0, 0, '2025-03-01 10:00:00.000000')",
         }) {
      db::execute(uow, sql);
    }
    core::SubAdmin bob;
    bob.username = "bob";
    bob.password_hash = "h";
    core::sub_admins().insert(uow, bob);
    core::Node node;
    node.name = "n1";
    node.ip_address = "10.0.0.1";
    node.ssh_password = "pw";
    core::nodes().insert(uow, node);
    core::PortProtocol port{.public_port = 1194, .protocol = "udp", .management_port = 7505};
    core::port_protocols().insert(uow, port);
    core::SubAdminDailyUsage day;
    day.sub_admin_id = bob.id;
    day.usage_date = db::Date{2025, 3, 1};
    core::sub_admin_daily_usages().insert(uow, day);
    db::execute(uow,
                "INSERT INTO wireguard_server_association (instance_id, server_identifier) "
                "VALUES (1, 'main')");
    if (!change.empty()) db::execute(uow, change);
    uow.commit();
    return made;
  }

  tarvo::testing::TempRoot root_;
  int made_ = 0;
};

TEST_F(StagedValuesTest, EachBadValueIsNamedByTableRowAndColumn) {
  const std::string alice = "user row 3 (alice): ";
  const std::string name_rule = "does not pass the panel's rule (Username must ";
  struct Case {
    std::string change;
    std::string problem;  // the one problem named, or "" for a value that passes
  };
  const std::vector<Case> cases = {
      // The faults a restore once took: numbers that read as 0, names it could not keep.
      {"UPDATE \"user\" SET max_clients = 'many'",
       alice + "max_clients is not a whole number ('many')"},
      {"UPDATE \"user\" SET data_limit = 'lots'", alice + "data_limit is not a number ('lots')"},
      {"UPDATE \"user\" SET username = ''",
       "user row 3 (''): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      {"UPDATE \"user\" SET username = NULL",
       "user row 3: username is empty (NULL), which its column refuses"},
      {"UPDATE \"user\" SET username = 'a' || printf('%.4999c', 'b')",
       "user row 3 (abbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb): username is 5000 characters long, "
       "over the 80 its column takes"},
      {"UPDATE \"user\" SET username = CAST(X'616CFF' AS TEXT)",
       "user row 3 ('al\\xff'): username is not UTF-8 text"},
      // The name rule of the add-user form.
      {"UPDATE \"user\" SET username = 'al.ice'",
       "user row 3 (al.ice): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      {"UPDATE \"user\" SET username = '-alice'",
       "user row 3 (-alice): username " + name_rule + "not start with a hyphen)"},
      {"UPDATE \"user\" SET username = printf('%.65c', 'a')",
       "user row 3 (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa): username " + name_rule +
           "be at most 64 characters)"},
      {"UPDATE \"user\" SET username = 'al ice'",
       "user row 3 (al ice): username " + name_rule +
           "contain only English letters, numbers, underscore and hyphen)"},
      // Whole numbers: of their kind, within their column, within the forms' rules.
      {"UPDATE \"user\" SET max_clients = 1.5", alice + "max_clients is not a whole number (1.5)"},
      {"UPDATE \"user\" SET max_clients = X'01'",
       alice + "max_clients is not a whole number (binary data)"},
      {"UPDATE \"user\" SET max_clients = 8589934592",
       alice + "max_clients is out of its column's range (8589934592)"},
      {"UPDATE \"user\" SET max_clients = 0",
       alice + "max_clients does not pass the panel's rule (max_clients must be at least 1)"},
      {"UPDATE node SET display_order = 'first'",
       "node row 1 (n1): display_order is not a whole number ('first')"},
      // Numbers.
      {"UPDATE \"user\" SET data_limit = -5",
       alice + "data_limit does not pass the panel's rule (Value must be a positive number (e.g. "
               "10 or 0.5))"},
      {"UPDATE \"user\" SET data_limit = 1.234",
       alice + "data_limit does not pass the panel's rule (Value cannot have more than 2 decimal "
               "places)"},
      {"UPDATE \"user\" SET data_limit = 1e12",
       alice + "data_limit is out of its column's range (1000000000000)"},
      {"UPDATE \"user\" SET data_limit = 1e999", alice + "data_limit is not a finite number (Inf)"},
      {"UPDATE sub_admin SET total_usage_quota_gb = -1",
       "sub_admin row 1 (bob): total_usage_quota_gb does not pass the panel's rule (Value must be "
       "a positive number (e.g. 10 or 0.5))"},
      {"UPDATE sub_admin SET max_users_limit = -1",
       "sub_admin row 1 (bob): max_users_limit does not pass the panel's rule (max_users_limit "
       "must be a whole number of users from 0 to 2147483647)"},
      // An instance's protocol and port, before they name its files.
      {"UPDATE port_protocol SET protocol = 'x;rm'",
       "port_protocol row 1: protocol does not pass the panel's rule (invalid protocol 'x;rm' (udp "
       "or tcp expected))"},
      {"UPDATE port_protocol SET public_port = 70000",
       "port_protocol row 1: public_port does not pass the panel's rule (invalid public port 70000 "
       "(1-65535 expected))"},
      {"UPDATE \"user\" SET l2tp_password = 'pw\"x'",
       alice + "l2tp_password does not pass the panel's rule (a password holds no quote, colon or "
               "control character and at most 128 characters)"},
      // Booleans, date-times, text, JSON lists.
      {"UPDATE \"user\" SET enable_openvpn = 2",
       alice + "enable_openvpn is not a boolean 0 or 1 (2)"},
      {"UPDATE \"user\" SET enable_openvpn = 'yes'",
       alice + "enable_openvpn is not a boolean 0 or 1 ('yes')"},
      {"UPDATE \"user\" SET expiry_date = 'tomorrow'",
       alice + "expiry_date is not a date-time the panel reads ('tomorrow')"},
      {"UPDATE \"user\" SET expiry_date = 1700000000",
       alice + "expiry_date is not a date-time the panel reads (1700000000)"},
      {"UPDATE \"user\" SET expiry_date = '2025-02-30'",
       alice + "expiry_date is not a date-time the panel reads ('2025-02-30')"},
      {"UPDATE sub_admin_daily_usage SET usage_date = 'x'",
       "sub_admin_daily_usage row 1: usage_date is not a date the panel reads ('x')"},
      {"UPDATE \"user\" SET notes = X'00FF'", alice + "notes is not text (binary data)"},
      {"UPDATE \"user\" SET allowed_wg_instances = '[\"wg1\"'",
       alice + "allowed_wg_instances is not JSON ('[\"wg1\"')"},
      {"UPDATE sub_admin SET username = '  '",
       "sub_admin row 1 ('  '): username does not pass the panel's rule (username must be a name "
       "of 1 to 80 characters)"},
      {"UPDATE wireguard_server_association SET server_identifier = CAST(X'FF' AS TEXT)",
       "wireguard_server_association row (instance_id 1, server_identifier '\\xff'): "
       "server_identifier is not UTF-8 text"},
      // Good edge values.
      {"UPDATE \"user\" SET max_clients = NULL, data_limit = NULL", ""},
      {"UPDATE \"user\" SET max_clients = 2147483647, data_limit = 0", ""},
      {"UPDATE \"user\" SET data_limit = 999999999999.99, data_limit_unit = 'MB'", ""},
      {"UPDATE \"user\" SET username = 'A_b-9' || printf('%.59c', 'z')", ""},
      {"UPDATE \"user\" SET expiry_date = '2025-01-02'", ""},
      {"UPDATE \"user\" SET expiry_date = '2025-01-02T03:04:05+03:30', last_updated = "
       "'2025-01-02 03:04'",
       ""},
      {"UPDATE \"user\" SET notes = '🙂 ' || printf('%.5000c', 'n'), allowed_wg_instances = '', "
       "allowed_singbox_inbounds = '[\"vless-1\"]'",
       ""},
      {"UPDATE \"user\" SET enable_openvpn = 0, enable_wg1 = 1, l2tp_password = '', "
       "cisco_password = 'p@ss w0rd!'",
       ""},
      {"UPDATE sub_admin SET max_users_limit = 0, total_usage_quota_gb = 0.5", ""},
      {"UPDATE port_protocol SET protocol = 'tcp', public_port = 65535", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<db::Database> db = staging(c.change);
    StagedValueProblems found = check_staged_values(*db);
    if (c.problem.empty()) {
      EXPECT_TRUE(found.empty()) << c.change << "\n" << found.reason();
      continue;
    }
    EXPECT_EQ(found.total, 1u) << c.change << "\n" << found.reason();
    ASSERT_FALSE(found.named.empty()) << c.change;
    EXPECT_EQ(found.named.front(), c.problem) << c.change;
  }
}

TEST_F(StagedValuesTest, TheFirstProblemsAreNamedAndTheRestCounted) {
  std::unique_ptr<db::Database> db = staging(
      "UPDATE \"user\" SET max_clients = 'many', data_limit = 'lots', enable_l2tp = 7, "
      "enable_cisco = 7, enable_wg1 = 7, enable_singbox = 7, notes = X'00'");
  StagedValueProblems found = check_staged_values(*db);
  EXPECT_EQ(found.total, 7u);
  EXPECT_EQ(found.reason(),
            "the backup's database holds values the panel does not take (user row 3 (alice): "
            "max_clients is not a whole number ('many'); user row 3 (alice): data_limit is not a "
            "number ('lots'); user row 3 (alice): notes is not text (binary data); user row 3 "
            "(alice): enable_l2tp is not a boolean 0 or 1 (7); user "
            "row 3 (alice): enable_cisco is not a boolean 0 or 1 (7); and 2 more)");
  // Within the bound: the first row of each table only.
  db::UnitOfWork uow(*db);
  db::execute(uow,
              "INSERT INTO \"user\" (id, username, enable_openvpn, enable_l2tp, enable_cisco, "
              "enable_wg1, enable_singbox) VALUES (4, 'dave', 1, 0, 0, 0, 0)");
  db::execute(uow,
              "UPDATE \"user\" SET max_clients = 1, data_limit = 1, enable_l2tp = 0, "
              "enable_cisco = 0, enable_wg1 = 0, enable_singbox = 0, notes = '' WHERE id = 3");
  db::execute(uow, "UPDATE \"user\" SET max_clients = 'x' WHERE id = 4");
  uow.commit();
  EXPECT_TRUE(check_staged_values(*db, {.rows_per_table = 1}).empty());
  EXPECT_EQ(check_staged_values(*db).total, 1u);
}

// The panel's own database, populated through its models, passes whole.
TEST_F(StagedValuesTest, APopulatedPanelPasses) {
  root_.write("/panel.db", "");
  db::Options options;
  options.sqlite_path = root_.path("/panel.db");
  db::Database panel(options);
  core::create_all_tables(panel);
  tarvo::testing::populate_panel(panel, {.count = 6});
  StagedValueProblems found = check_staged_values(panel);
  EXPECT_TRUE(found.empty()) << found.reason();
}

}  // namespace
}  // namespace tarvo::backup
