#include <gtest/gtest.h>

#include "backup/archive.hpp"
#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/postgres_panel.hpp"

namespace tarvo::backup {
namespace {

using BackupArchivePgTest = testing::PostgresPanelTest;

// A PostgreSQL panel archives a clean-mode dump of its database and no users.db.
TEST_F(BackupArchivePgTest, ArchivesACleanDumpOfTheLiveDatabase) {
  testing::populate_root(root_);
  db().exec("CREATE TABLE \"user\" (id integer primary key, username text)");
  db().exec("INSERT INTO \"user\" VALUES (1, 'ali')");
  use_postgres_panel();
  set_free_bytes_function([] { return std::uint64_t{1} << 40; });
  ArchiveOptions o;
  std::string archive = root_.path("/tmp/pg.tar.gz");
  o.archive_path = [&] { return archive; };
  o.empty_archive = "empty";
  write_backup_archive(nullptr, o);
  set_free_bytes_function({});

  std::string dump = root_.read("/root/instance/postgres_dump.sql");
  EXPECT_NE(dump.find("DROP TABLE IF EXISTS public.\"user\";"), std::string::npos);
  EXPECT_NE(dump.find("ali"), std::string::npos);
  EXPECT_FALSE(root_.exists("/root/instance/users.db"));
  std::set<std::string> names = testing::members_of(archive);
  EXPECT_TRUE(names.count("root/instance/postgres_dump.sql"));
  EXPECT_FALSE(names.count("root/instance/users.db"));
  EXPECT_EQ(peek_backup_db_engine(archive), "postgres");
}

}  // namespace
}  // namespace tarvo::backup
