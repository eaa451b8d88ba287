#pragma once
// A fixture for the backup steps of a PostgreSQL panel: a temporary root whose settings document
// names the suite's own database on the test cluster, with PGPORT pointing the client programs
// (which the panel runs against localhost) at that cluster while the test runs.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/pg_database.hpp"
#include "support/temp_root.hpp"

namespace tarvo::backup::testing {

class PostgresPanelTest : public tarvo::testing::PgTest {
 protected:
  void TearDown() override {
    ::unsetenv("PGPORT");
    PgTest::TearDown();
  }
  // Writes the settings of a PostgreSQL panel on the test database; its connection values.
  db::PgParams use_postgres_panel() {
    db::PgParams server = db::pg_params_of(db().conninfo());
    ::setenv("PGPORT", server.port.c_str(), 1);
    root_.write("/root/settings.json", "{\"db_engine\": \"postgres\", \"db_user\": \"" +
                                           server.user + "\", \"db_pass\": \"\", \"db_name\": \"" +
                                           db().name() + "\"}");
    return server;
  }

  tarvo::testing::TempRoot root_;
};

}  // namespace tarvo::backup::testing
