// Staging a real pg_dump of a populated panel database: its rows go into a SQLite file of the
// panel's own, equal to its source in every column of every row, and nothing is made on the
// server; the shapes of a tampered dump appended to it are refused at once, naming their line, and
// nothing of them runs. The start's clean-up of earlier versions' staging databases runs its
// statements "as the postgres system user" through a sudo stand-in that runs them as the test
// cluster's superuser.
#include <sys/stat.h>

#include <soci/soci.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backup/postgres_panel.hpp"
#include "backup/restore/merge.hpp"
#include "backup/restore/staging.hpp"
#include "backup/restore/staging/load.hpp"
#include "base/proc.hpp"
#include "core/rules/columns.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "http/spool.hpp"
#include "support/postgres_sudo.hpp"

namespace tarvo::backup {
namespace {

class RestoreStagingPgTest : public testing::PostgresPanelTest {
 protected:
  void SetUp() override {
    PostgresPanelTest::SetUp();
    if (IsSkipped()) return;
    server_ = use_postgres_panel();
    path_ = tarvo::testing::postgres_sudo_standin(root_, server_.user);
  }
  void TearDown() override {
    path_.reset();
    PostgresPanelTest::TearDown();
  }
  std::string extract_dir() { return root_.path("/extract"); }
  // The suite's PostgreSQL database, where the dumps are made from.
  db::Options source_options() {
    db::Options options;
    options.engine = db::Engine::postgres;
    options.pg = db::pg_params_of(db().conninfo());
    return options;
  }
  void write_dump(const std::string& text) {
    root_.write("/extract/root/instance/postgres_dump.sql", text);
  }
  void dump_source() {
    root_.write("/extract/root/instance/.keep", "");
    proc::Result r =
        proc::run({"pg_dump", "-h", "localhost", "-U", server_.user, "-d", db().name(), "--clean",
                   "--if-exists", "-f", root_.path("/extract/root/instance/postgres_dump.sql")});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // The cluster's databases but the test suites' own (other suites make theirs meanwhile).
  std::string databases() {
    return db().scalar(
        "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database WHERE datname !~ "
        "'^tarvo_t_'");
  }
  std::string staging_roles() {
    return db().scalar(
        "SELECT coalesce(string_agg(rolname, ','), '') FROM pg_roles WHERE rolname ~ "
        "'^restore_'");
  }

  db::PgParams server_;
  std::unique_ptr<tarvo::testing::PathFirst> path_;
};

// Rows of every table without a required foreign key, two each.
// A value of the form its column's rule takes, for the columns that a text of the row's own does
// not fit (a name of a set, an address, a key, a JSON list).
std::string taken_value(const std::string& table, const std::string& column, int row) {
  const std::string n = std::to_string(row);
  static const std::map<std::string, std::string> forms = {
      {"node.ip_address", "node-#.example"},
      {"node.openvpn_port", "119#"},
      {"node.protocol", "udp"},
      {"node.communication_method", "wireguard"},
      {"tunnel_profile.server_type", "main"},
      {"tunnel_profile.address", "t#.example"},
      {"port_protocol.protocol", "udp"},
      {"wireguard_instance.name", "wg1#"},
      {"wireguard_instance.subnet", "10.6#.0.0/24"},
      {"singbox_inbound.tag", "in-#"},
      {"singbox_inbound.type", "vless"},
      {"singbox_inbound.security", "reality"},
      {"ssl_domain.domain", "d#.example.com"},
      {"ssl_domain.role", "main_panel"},
      {"ssl_domain.status", "issued"},
      {"sub_admin.allocation_mode", "standard"},
      {"sub_admin_api_key.key", "key-#"},
      {"debug_snapshot.source", "panel"},
      {"routing_node.config_json", "{\"server_port\": #}"},
      {"routing_group.node_tags_json", "[\"out-#\"]"},
      {"routing_rule.type", "domain_suffix"},
      {"routing_range_mapping.protocol", "wireguard"},
      {"routing_range_mapping.range_value", "10.7#.0.0/24"},
      {"routing_relay.host", "relay-#.example"},
      {"routing_relay.status", "active"},
      {"routing_relay_tunnel.status", "building"},
      {"tickets.status", "open"},
      {"ticket_replies.reply_type", "user"},
  };
  auto form = forms.find(table + "." + column);
  if (form == forms.end()) return n + "-" + column;
  std::string text = form->second;
  for (size_t at = text.find('#'); at != std::string::npos; at = text.find('#')) {
    text.replace(at, 1, n);
  }
  return text;
}

void populate(db::Database& db) {
  core::create_all_tables(db);
  db::UnitOfWork uow(db);
  for (const db::Table* table : core::all_tables()) {
    bool plain = true;
    for (const db::Column& c : table->columns)
      plain = plain && (c.references.empty() || !c.required);
    if (!plain || !table->composite_key.empty()) continue;
    for (int row = 1; row <= 2; ++row) {
      std::string names, values;
      for (const db::Column& c : table->columns) {
        if (c.primary_key || !c.required) continue;
        std::string v;
        switch (c.type) {
          case db::ColumnType::boolean:
            v = "true";
            break;
          case db::ColumnType::string:
          case db::ColumnType::text: {
            std::string text = std::to_string(row) + "-" + table->name + "-" + c.name;
            if (c.length > 0) text.resize(std::min<size_t>(text.size(), c.length));
            // A value the column's rule takes where the row's own text is none of its form.
            if (rules::check_column(table->name, c.name, {.text = text})) {
              text = taken_value(table->name, c.name, row);
            }
            v = "'" + text + "'";
            break;
          }
          case db::ColumnType::date:
            v = "'2026-01-0" + std::to_string(row) + "'";
            break;
          case db::ColumnType::datetime:
          case db::ColumnType::datetime_tz:
            v = "'2026-01-01 10:00:0" + std::to_string(row) + "'";
            break;
          case db::ColumnType::json:
            v = "'{}'";
            break;
          default:
            v = std::to_string(row + 1000);
            break;
        }
        names += (names.empty() ? "" : ", ") + db::quote_identifier(c.name);
        values += (values.empty() ? "" : ", ") + v;
      }
      if (names.empty()) continue;
      uow.sql() << "INSERT INTO " + db::quote_identifier(table->name) + " (" + names +
                       ") VALUES (" + values + ")";
    }
  }
  uow.mark_written();
  uow.commit();
}

// Every row of a declared table, every column as the merge reads it, in id order (or as read).
std::vector<std::string> rows_of(db::Database& db, const db::Table& table) {
  db::UnitOfWork uow(db);
  const bool ids = std::any_of(table.columns.begin(), table.columns.end(),
                               [](const db::Column& c) { return c.name == "id"; });
  std::vector<std::string> rows;
  for (const MergeRow& row : select_live_rows(uow, table, ids ? "ORDER BY id" : "")) {
    std::string text;
    for (size_t i = 0; i < row.values().size(); ++i) {
      text += table.columns[i].name + "=" + merge_value_json(row.values()[i]).dump() + " ";
    }
    rows.push_back(text);
  }
  if (!ids) std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(RestoreStagingPgTest, ARealDumpIsStagedInASqliteFileEqualToItsSource) {
  db::Database source(source_options());
  populate(source);
  {
    // Text that COPY escapes, a time with a fraction, and NULLs.
    db::UnitOfWork uow(source);
    db::execute(uow,
                "UPDATE \"user\" SET notes = E'tab\\there\\\\back\\nline \u00e4', "
                "expiry_date = '2026-03-04 05:06:07.125', data_limit = NULL WHERE id = 1");
    uow.commit();
  }
  dump_source();
  // Both artifacts: the dump is the one staged.
  root_.write("/extract/root/instance/users.db", "not a database");
  const std::string before = databases();

  std::shared_ptr<PreparedStaging> prepared = prepare_staging(extract_dir(), server_.user, "");
  ASSERT_NE(prepared, nullptr);
  EXPECT_TRUE(prepared->pg_dump);
  EXPECT_EQ(prepared->engine->engine(), db::Engine::sqlite);
  ASSERT_TRUE(prepared->staging_file);
  EXPECT_EQ(*prepared->staging_file, extract_dir() + "/" + STAGING_FILE_NAME);
  EXPECT_EQ(prepared->report.dump(), "{\"tables_created\":[],\"columns_added\":[]}");
  size_t compared = 0;
  for (const db::Table* table : core::all_tables()) {
    const std::vector<std::string> expected = rows_of(source, *table);
    EXPECT_EQ(rows_of(*prepared->engine, *table), expected) << table->name;
    compared += expected.size();
  }
  EXPECT_GT(compared, 20u);
  // The sequences' numbers, as setval gives them.
  auto user_seq =
      std::find_if(prepared->sequences.begin(), prepared->sequences.end(),
                   [](const DumpSequence& s) { return s.name == "public.user_id_seq"; });
  ASSERT_NE(user_seq, prepared->sequences.end());
  EXPECT_EQ(user_seq->value, 2);
  EXPECT_TRUE(user_seq->is_called);
  EXPECT_EQ(databases(), before);
  dispose_staging(prepared);
  EXPECT_FALSE(std::filesystem::exists(extract_dir() + "/" + STAGING_FILE_NAME));
  EXPECT_EQ(databases(), before);
}

// The shapes of a tampered dump, appended to the panel's own dump: each refused within a second at
// the restore's preparation and at the check's, naming its line; none of it runs (the live
// database stays an ordinary one, no lock or setting is taken, no sleep is slept).
TEST_F(RestoreStagingPgTest, TamperedShapesAreRefusedAtOnceAndNothingOfThemRuns) {
  db::Database source(source_options());
  populate(source);
  dump_source();
  const std::string dump = root_.read("/extract/root/instance/postgres_dump.sql");
  const size_t lines = static_cast<size_t>(std::count(dump.begin(), dump.end(), '\n'));
  const std::string live = db().name();
  struct Case {
    std::string label, tail, words;
  };
  const std::vector<Case> cases = {
      {"fill the disk, then a template",
       "DO $$ BEGIN LOOP INSERT INTO public.user_logs (username) SELECT repeat('x', 1000000); "
       "END LOOP; END $$;\nDO $$ BEGIN EXECUTE format('ALTER DATABASE %I IS_TEMPLATE true', "
       "current_database()); END $$;\n",
       "DO $$ BEGIN LOOP INSERT INTO public.user_logs"},
      {"the lock table, then a sleep",
       "DO $$ BEGIN FOR i IN 1..100000000 LOOP PERFORM pg_advisory_lock(i); END LOOP; END $$;\n"
       "SELECT pg_sleep(200);\n",
       "DO $$ BEGIN FOR i IN 1..100000000 LOOP"},
      {"a sleeping policy",
       "CREATE FUNCTION public.slow() RETURNS boolean LANGUAGE sql AS $$ SELECT pg_sleep(300) "
       "IS NULL $$;\nCREATE POLICY p ON public.\"user\" USING (public.slow());\n"
       "ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY;\n",
       "CREATE FUNCTION public.slow() RETURNS boolean"},
      {"a policy alone", "CREATE POLICY p ON public.\"user\" USING (true);\n", "CREATE POLICY p"},
      {"row security", "ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY;\n",
       "ALTER TABLE public.\"user\" ENABLE ROW LEVEL SECURITY"},
      {"a sleep at the end", "SELECT pg_sleep(40);\n", "SELECT pg_sleep(40)"},
      {"the live database", "ALTER DATABASE " + live + " IS_TEMPLATE true;\n",
       "ALTER DATABASE " + live},
      {"the live role", "ALTER ROLE " + server_.user + " SET work_mem = '8MB';\n",
       "ALTER ROLE " + server_.user},
      {"a trigger of its own",
       "CREATE TRIGGER t AFTER INSERT ON public.\"user\" FOR EACH ROW EXECUTE FUNCTION "
       "public.user_row_feed_log();\n",
       "CREATE TRIGGER t AFTER INSERT"},
      {"a psql command", "\\! id > /tmp/ran\n", "\\! id > /tmp/ran"},
  };
  for (const Case& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(c.label + (check ? " (check)" : " (restore)"));
      write_dump(dump + c.tail);
      const auto start = std::chrono::steady_clock::now();
      try {
        std::shared_ptr<PreparedStaging> prepared =
            check ? prepare_check_staging(extract_dir(), server_.user, "")
                  : prepare_staging(extract_dir(), server_.user, "");
        ADD_FAILURE() << "staged";
        dispose_staging(prepared);
      } catch (const DatabaseRefused& e) {
        EXPECT_EQ(e.reason().rfind("the backup's database dump holds a statement that pg_dump "
                                   "never writes for the panel, at line " +
                                       std::to_string(lines + 1) + ": " + c.words,
                                   0),
                  0u)
            << e.reason();
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_EQ(
          db().scalar("SELECT datistemplate::text FROM pg_database WHERE datname = '" + live + "'"),
          "false");
      EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_db_role_setting"), "0");
      EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_policy"), "0");
      EXPECT_FALSE(std::filesystem::exists(extract_dir() + "/" + STAGING_FILE_NAME));
    }
  }
}

// A database full of the staging's rows is told as a full disk with the bytes needed, before
// anything is loaded.
TEST_F(RestoreStagingPgTest, AWorkFolderWithoutRoomIsAFullDisk) {
  db::Database source(source_options());
  populate(source);
  dump_source();
  const uint64_t size =
      std::filesystem::file_size(root_.path("/extract/root/instance/postgres_dump.sql"));
  set_staging_free_bytes_function([](const std::string&) { return uint64_t{1000}; });
  try {
    prepare_check_staging(extract_dir(), server_.user, "");
    ADD_FAILURE() << "staged";
  } catch (const http::DiskFull& e) {
    EXPECT_EQ(e.needed(), staging_room_needed(size));
    EXPECT_NE(std::string(e.what()).find("the disk is full"), std::string::npos) << e.what();
  }
  set_staging_free_bytes_function({});
  EXPECT_FALSE(std::filesystem::exists(extract_dir() + "/" + STAGING_FILE_NAME));
}

// A file system that fills during the load (SQLite's SQLITE_FULL, here by a page limit of the
// staging file) is a full disk with the bytes needed at the check and the restore, never a
// damaged backup; nothing of the staging file is left.
TEST_F(RestoreStagingPgTest, AFullDiskDuringTheLoadIsAFullDiskNeverACorruptBackup) {
  db::Database source(source_options());
  populate(source);
  {
    db::UnitOfWork uow(source);
    db::execute(uow,
                "INSERT INTO user_logs (username, action_type, performed_by, details) SELECT 'u' "
                "|| i, 'edit', 'admin', repeat('x', 500) FROM generate_series(1, 2000) AS i");
    uow.commit();
  }
  dump_source();
  const uint64_t size =
      std::filesystem::file_size(root_.path("/extract/root/instance/postgres_dump.sql"));
  set_staging_page_limit(60);
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "check" : "restore");
    try {
      check ? prepare_check_staging(extract_dir(), server_.user, "")
            : prepare_staging(extract_dir(), server_.user, "");
      ADD_FAILURE() << "staged";
    } catch (const http::DiskFull& e) {
      EXPECT_EQ(e.needed(), staging_room_needed(size));
      EXPECT_EQ(
          std::string(e.what()).rfind("Restore aborted before changing anything: the disk "
                                      "is full: staging the backup's database needs at least ",
                                      0),
          0u)
          << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(extract_dir() + "/" + STAGING_FILE_NAME));
  }
  set_staging_page_limit(0);
  dispose_staging(prepare_staging(extract_dir(), server_.user, ""));
}

// The dump's setval numbers after a merge: a live id sequence behind them is moved to where the
// dump's panel would hand out its next id; one past them, or a sequence the dump does not name,
// stays where it is.
TEST_F(RestoreStagingPgTest, TheDumpsSequencesAreTakenAndNoneGoesBack) {
  db::Database live(source_options());
  core::create_all_tables(live);
  db().exec("SELECT setval('public.node_id_seq', 900, true)");
  raise_live_sequences(live, {{"public.user_id_seq", 500, true},
                              {"public.node_id_seq", 40, true},
                              {"public.\"tickets_id_seq\"", 7, false},
                              {"public.no_such_seq", 9, true}});
  EXPECT_EQ(db().scalar("SELECT nextval('public.user_id_seq')"), "501");
  EXPECT_EQ(db().scalar("SELECT nextval('public.node_id_seq')"), "901");
  EXPECT_EQ(db().scalar("SELECT nextval('public.tickets_id_seq')"), "7");
  // A number past what the id column holds (the check refuses it) moves nothing and never
  // overflows on the way.
  raise_live_sequences(live, {{"public.user_id_seq", INT64_MAX, true},
                              {"public.node_id_seq", INT64_MAX, false},
                              {"public.tickets_id_seq", INT64_MIN, true}});
  EXPECT_EQ(db().scalar("SELECT nextval('public.user_id_seq')"), "502");
  EXPECT_EQ(db().scalar("SELECT nextval('public.node_id_seq')"), "902");
  EXPECT_EQ(db().scalar("SELECT nextval('public.tickets_id_seq')"), "8");
}

// Earlier versions' staging databases and roles go at start, a template
// one included.
TEST_F(RestoreStagingPgTest, LeftoversOfEarlierVersionsGoAtStartTemplatesIncluded) {
  db().exec("CREATE ROLE restore_check_aaaabbbbcccc");
  db().exec("CREATE DATABASE restore_check_aaaabbbbcccc OWNER restore_check_aaaabbbbcccc");
  db().exec("ALTER DATABASE restore_check_aaaabbbbcccc IS_TEMPLATE true");
  db().exec("CREATE DATABASE restore_staging_aaaabbbbcccc");
  db().exec("CREATE ROLE restore_staging_ddddeeeeffff");
  cleanup_stale_staging();
  EXPECT_EQ(db().scalar("SELECT count(*) FROM pg_database WHERE datname ~ '^restore_'"), "0");
  EXPECT_EQ(staging_roles(), "");
}

}  // namespace
}  // namespace tarvo::backup
