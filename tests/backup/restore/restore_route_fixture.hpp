#pragma once
// The restore's routes on a panel whose settings name its own database: on PostgreSQL the test
// cluster, which psql "as the postgres system user" reaches as its superuser; the disk has room
// to spare and the restore's record starts afresh.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "backup/checks.hpp"
#include "backup/progress_records.hpp"
#include "base/pyjson.hpp"
#include "support/postgres_sudo.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {

class RestoreRouteTest : public UserRouteTest {
 protected:
  void before_start() override {
    backup::set_free_bytes_function([] { return std::uint64_t{1} << 40; });
    backup::restore_status().update([](pyjson::Json& s) { s = backup::initial_restore_status(); });
    if (engine() == db::Engine::postgres) {
      const db::PgParams& pg = database().options().pg;
      ::setenv("PGPORT", pg.port.c_str(), 1);
      path_ = tarvo::testing::postgres_sudo_standin(root(), pg.user);
      settings_ = pyjson::dumps(pyjson::Json{{"db_engine", "postgres"},
                                             {"db_user", pg.user},
                                             {"db_pass", pg.password},
                                             {"db_name", pg.dbname}});
    }
    root().write("/root/settings.json", settings_, 0600);
  }
  void before_stop() override {
    path_.reset();
    ::unsetenv("PGPORT");
    backup::set_free_bytes_function({});
  }

  std::string settings_ = "{\"db_engine\": \"sqlite\"}";
  std::unique_ptr<tarvo::testing::PathFirst> path_;
};

}  // namespace tarvo::app::testing
