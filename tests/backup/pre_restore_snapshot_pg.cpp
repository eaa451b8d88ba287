#include <filesystem>

#include <gtest/gtest.h>

#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/postgres_panel.hpp"
#include "backup/pre_restore_snapshot.hpp"
#include "base/proc.hpp"

namespace tarvo::backup {
namespace {

using PreRestoreSnapshotPgTest = testing::PostgresPanelTest;

// On a PostgreSQL panel the snapshot carries a clean dump of the live database, which restores
// the rows into an empty database.
TEST_F(PreRestoreSnapshotPgTest, HoldsADumpThatLoadsTheLiveRows) {
  testing::populate_root(root_);
  root_.write("/root/instance/users.db", "stale");
  db().exec("CREATE TABLE \"user\" (id integer primary key, username text)");
  db().exec("INSERT INTO \"user\" VALUES (1, 'ali'), (2, 'sara')");
  db::PgParams server = use_postgres_panel();
  set_free_bytes_function([] { return std::uint64_t{1} << 40; });
  std::string stored = root_.path(create_pre_restore_snapshot(nullptr));
  set_free_bytes_function({});

  std::set<std::string> names = testing::members_of(stored);
  EXPECT_TRUE(names.count("root/instance/postgres_dump.sql"));
  EXPECT_FALSE(names.count("root/instance/users.db"));
  std::string extract = root_.path("/tmp/x");
  std::filesystem::create_directories(extract);
  ASSERT_EQ(proc::run({"tar", "-pxzf", stored, "-C", extract}).exit_code, 0);

  // The dump, loaded over the source database, gives the same rows back.
  db().exec("DELETE FROM \"user\"");
  proc::Result load =
      proc::run({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", server.host, "-U", server.user,
                 "-d", db().name(), "-f", extract + "/root/instance/postgres_dump.sql"});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(db().scalar("SELECT string_agg(username, ',' ORDER BY id) FROM \"user\""), "ali,sara");
}

}  // namespace
}  // namespace tarvo::backup
