#pragma once
// What the real `tarvocore migrate` child needs around it on the test cluster: a temporary root,
// the install file with the migration's password, a sudo that hands psql to the cluster's
// superuser (each call's argv logged in sudo.log), recording stand-ins for apt-get and
// systemctl, and the migration's database and role dropped before and after each test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc.hpp"
#include "base/pyjson.hpp"
#include "core/schema_upkeep.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "maintenance/db_migration/run.hpp"
#include "support/pg_database.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance::testing {

// A password that needs quoting everywhere it goes.
inline const std::string kMigratePassword = "mig'pa\\ss \"w0rd\"";

class MigrateChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tarvo::testing::PgDatabase::server_from_env();
    if (server_.empty()) GTEST_SKIP() << "TARVO_TEST_PG is not set";
    cluster_ = db::pg_params_of(server_);
    drop_target();
    install_file_ = root_.dir() + "/install.json";
    std::ofstream(install_file_) << pyjson::dumps(
        pyjson::Json{{"db_migrate_pass", kMigratePassword}});
    bin_ = root_.dir() + "/bin";
    std::filesystem::create_directories(bin_);
    const std::string sudo = bin_ + "/sudo";
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> " << root_.dir()
                        << "/sudo.log\nshift 2\ncmd=$1\nshift\nexec \"$cmd\" -h 127.0.0.1 -U "
                        << cluster_.user << " -d postgres \"$@\"\n";
    std::filesystem::permissions(sudo, std::filesystem::perms::owner_all);
    standins_ = std::make_unique<tarvo::testing::Standins>(
        std::vector<std::string>{"apt-get", "dpkg-query", "systemctl"});
  }
  void TearDown() override {
    if (!server_.empty()) drop_target();
  }

  // The environment the child runs with.
  std::map<std::string, std::string> child_env() const {
    return {{"TARVO_ROOT", root_.dir()},
            {"TARVO_INSTALL_FILE", install_file_},
            {"PANEL_LOG_PATH", root_.dir() + "/panel.log"},
            {"PGPORT", cluster_.port},
            {"PATH", bin_ + ":" + std::getenv("PATH")}};
  }
  // env(1) with that environment, for a command line that runs the child under it: `rest` follows.
  std::vector<std::string> under_child_env(const std::vector<std::string>& rest) const {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& [name, value] : child_env()) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  // A database of the cluster, as its superuser.
  db::Database cluster_db(const std::string& dbname) {
    db::Options options;
    options.engine = db::Engine::postgres;
    options.pg = cluster_;
    options.pg.dbname = dbname;
    options.pool_size = 2;
    return db::Database(options);
  }
  void admin_exec(const std::string& sql) {
    proc::Result r = proc::run({"psql", "-X", "-q", "-h", cluster_.host, "-p", cluster_.port, "-U",
                                cluster_.user, "-d", cluster_.dbname, "-c", sql});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err;
  }
  void drop_target() {
    admin_exec(std::string("DROP DATABASE IF EXISTS ") + DB_MIGRATE_NAME + " WITH (FORCE)");
    admin_exec(std::string("DROP ROLE IF EXISTS ") + DB_MIGRATE_USER);
  }
  // The migration's role and database made beforehand, with the whole schema in it (the run
  // finds the schema and copies into it).
  std::unique_ptr<db::Database> premade_target() {
    admin_exec(std::string("CREATE ROLE ") + DB_MIGRATE_USER + " LOGIN");
    admin_exec(std::string("CREATE DATABASE ") + DB_MIGRATE_NAME + " OWNER " + DB_MIGRATE_USER);
    db::Options options;
    options.engine = db::Engine::postgres;
    options.pg = cluster_;
    options.pg.user = DB_MIGRATE_USER;  // the cluster trusts loopback
    options.pg.dbname = DB_MIGRATE_NAME;
    options.pool_size = 2;
    auto target = std::make_unique<db::Database>(options);
    core::create_all_tables(*target);
    return target;
  }

  // From now until the returned unit of work ends, every insert into `table` of the target
  // waits (a trigger takes an advisory lock that the unit holds), while reads and schema
  // statements pass: a move stops at its first row of that table.
  static std::unique_ptr<db::UnitOfWork> hold_inserts(db::Database& target,
                                                      const std::string& table) {
    {
      db::UnitOfWork uow(target);
      db::execute(uow,
                  "CREATE OR REPLACE FUNCTION test_hold_insert() RETURNS trigger AS $$ BEGIN "
                  "PERFORM pg_advisory_xact_lock(7506); RETURN NEW; END $$ LANGUAGE plpgsql");
      db::execute(uow, "CREATE TRIGGER test_hold_insert BEFORE INSERT ON " +
                           db::quote_identifier(table) +
                           " FOR EACH ROW EXECUTE FUNCTION test_hold_insert()");
      uow.mark_written();
      uow.commit();
    }
    auto hold = std::make_unique<db::UnitOfWork>(target);
    EXPECT_EQ(
        db::query(*hold,
                  "SELECT CASE WHEN pg_try_advisory_xact_lock(7506) THEN 'held' END AS h")[0]["h"],
        "held");
    return hold;
  }
  // Whether an insert waits for that hold.
  static bool insert_held(db::Database& target) {
    db::UnitOfWork look(target);
    return db::query(look,
                     "SELECT COUNT(*) AS n FROM pg_locks WHERE NOT granted AND "
                     "locktype = 'advisory'")[0]["n"] != "0";
  }

  std::string server_;
  db::PgParams cluster_;
  tarvo::testing::TempRoot root_;
  std::string install_file_, bin_;
  std::unique_ptr<tarvo::testing::Standins> standins_;
};

}  // namespace tarvo::maintenance::testing
