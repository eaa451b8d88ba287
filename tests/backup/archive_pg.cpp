#include <gtest/gtest.h>

#include "backup/archive.hpp"
#include "backup/archive_fixture.hpp"
#include "backup/checks.hpp"
#include "backup/postgres_panel.hpp"
#include "backup/restore/extract.hpp"
#include "base/proc.hpp"
#include "db/database.hpp"
#include "db/row_changes_pg.hpp"

namespace tarvo::backup {
namespace {

class BackupArchivePgTest : public testing::PostgresPanelTest {
 protected:
  // Writes a backup archive of this PostgreSQL panel, with room enough on the disk; its path.
  std::string archive_as_postgres_panel() {
    use_postgres_panel();
    set_free_bytes_function([] { return std::uint64_t{1} << 40; });
    ArchiveOptions o;
    std::string archive = root_.path("/tmp/pg.tar.gz");
    o.archive_path = [&] { return archive; };
    o.empty_archive = "empty";
    write_backup_archive(nullptr, o);
    set_free_bytes_function({});
    return archive;
  }
};

// A PostgreSQL panel archives a clean-mode dump of its database and no users.db.
TEST_F(BackupArchivePgTest, ArchivesACleanDumpOfTheLiveDatabase) {
  testing::populate_root(root_);
  db().exec("CREATE TABLE \"user\" (id integer primary key, username text)");
  db().exec("INSERT INTO \"user\" VALUES (1, 'ali')");
  const std::string archive = archive_as_postgres_panel();

  std::string dump = root_.read("/root/instance/postgres_dump.sql");
  EXPECT_NE(dump.find("DROP TABLE IF EXISTS public.\"user\";"), std::string::npos);
  EXPECT_NE(dump.find("ali"), std::string::npos);
  EXPECT_FALSE(root_.exists("/root/instance/users.db"));
  std::set<std::string> names = testing::members_of(archive);
  EXPECT_TRUE(names.count("root/instance/postgres_dump.sql"));
  EXPECT_FALSE(names.count("root/instance/users.db"));
  EXPECT_EQ(peek_backup_db_engine(read_backup_archive(archive).names), "postgres");
}

// The feed of changed users goes into the dump without its entries, which name transactions of
// this server only; a dump loaded elsewhere has the feed, empty, and its triggers log again.
TEST_F(BackupArchivePgTest, DumpsTheRowFeedWithoutItsEntries) {
  testing::populate_root(root_);
  db().exec("CREATE TABLE \"user\" (id SERIAL PRIMARY KEY, username text)");
  {
    db::Options options;
    options.engine = db::Engine::postgres;
    options.pg = db::pg_params_of(db().conninfo());
    db::Database panel(options);
    db::UnitOfWork uow(panel);
    panel.row_feed("user")->since(uow, std::nullopt);
  }
  db().exec("INSERT INTO \"user\" (username) VALUES ('ali'), ('sara')");
  ASSERT_EQ(db().scalar("SELECT COUNT(*) FROM user_row_feed"), "2");
  archive_as_postgres_panel();

  const std::string dump = root_.read("/root/instance/postgres_dump.sql");
  EXPECT_NE(dump.find("CREATE TABLE public.user_row_feed"), std::string::npos);
  EXPECT_EQ(dump.find("COPY public.user_row_feed"), std::string::npos);
  EXPECT_NE(dump.find("COPY public.\"user\""), std::string::npos);

  tarvo::testing::PgDatabase elsewhere(tarvo::testing::PgDatabase::server_from_env());
  proc::Result load =
      proc::run({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", elsewhere.conninfo(), "-f",
                 root_.path("/root/instance/postgres_dump.sql")});
  ASSERT_EQ(load.exit_code, 0) << load.err;
  EXPECT_EQ(elsewhere.scalar("SELECT COUNT(*) FROM \"user\""), "2");
  EXPECT_EQ(elsewhere.scalar("SELECT COUNT(*) FROM user_row_feed"), "0");
  elsewhere.exec("UPDATE \"user\" SET username = 'reza' WHERE id = 2");
  EXPECT_EQ(elsewhere.scalar("SELECT string_agg(row_id::text, ',') FROM user_row_feed"), "2");
}

}  // namespace
}  // namespace tarvo::backup
