// The real tarvocore program over a damaged SQLite database: the start ends at once with its
// own status and one line that names the file and the newest backup and pre-restore snapshot,
// and the file is left byte for byte as it was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/db_check.hpp"
#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "panel_root_fixture.hpp"

namespace tarvo::app {
namespace damaged_database_it {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDatabase = "/root/instance/users.db";

class DamagedDatabaseTest : public tarvo::testing::PanelRootTest {
 protected:
  // A stored archive in /root/backups, last modified at the given time.
  void store(const std::string& name, long modified) {
    const std::string path = "/root/backups/" + name;
    root_.write(path, "archive", 0600);
    const utimbuf times{modified, modified};
    ASSERT_EQ(::utime(root_.path(path).c_str(), &times), 0);
  }
};

TEST_F(DamagedDatabaseTest, TheStartEndsWithItsOwnStatusAndOneLineAndTheFileStaysAsItWas) {
  // A real database of the panel, whole in its file.
  {
    std::unique_ptr<tarvo::testing::PanelProgram> fresh = run("fresh");
    ASSERT_TRUE(fresh->wait_serving(port_)) << fresh->logs();
    fresh->stop();
  }
  const std::string file = root_.path(kDatabase);
  ASSERT_TRUE(proc::run({"sqlite3", file, "PRAGMA journal_mode=DELETE"}, {.timeout = 20}).ok());
  const std::string whole = root_.read(kDatabase);
  ASSERT_GT(whole.size(), 8192u);

  store("backup_20261201_010101.tar.gz", 1764550000);
  store("backup_20261228_030000.tar.gz", 1766890000);
  store("backup_20261227_030000.tar.gz", 1766800000);
  store("pre_restore_safety_20261110_101010.tar.gz", 1762760000);
  store("pre_restore_safety_20261111_111111.tar.gz", 1762850000);
  const std::string stored =
      "; the newest backup is /root/backups/backup_20261228_030000.tar.gz, the newest "
      "pre-restore snapshot is /root/backups/pre_restore_safety_20261111_111111.tar.gz. ";

  std::string bad_header = whole;
  bad_header.replace(0, 16, "SQLite format 4");
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  for (const Case& c : {
           Case{"bad header", bad_header, "file is not a database"},
           Case{"truncated", whole.substr(0, whole.size() / 2), "database disk image is malformed"},
           Case{"cut in its header", whole.substr(0, 60), "database disk image is malformed"},
           Case{"random bytes", crypto::random_bytes(64 * 1024), "file is not a database"},
       }) {
    SCOPED_TRACE(c.name);
    root_.write(kDatabase, c.bytes, 0600);
    std::unique_ptr<tarvo::testing::PanelProgram> p = run(std::string("damaged-") + c.name);
    std::optional<int> status = p->wait_exit();
    ASSERT_TRUE(status) << p->logs();
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), DAMAGED_DATABASE_EXIT_STATUS) << p->logs();
    EXPECT_THAT(p->out_lines(),
                HasSubstr(std::string("\n❌ The database ") + kDatabase + " is damaged (" +
                          c.reason + ") and was left as it is" + stored))
        << p->logs();
    EXPECT_THAT(p->out(), Not(HasSubstr("Start-up failed")));
    EXPECT_THAT(p->err(), Not(HasSubstr("Sanitizer"))) << p->logs();
    EXPECT_TRUE(root_.read(kDatabase) == c.bytes) << "the file was changed";
    EXPECT_FALSE(root_.exists(std::string(kDatabase) + "-journal"));
  }

  // Without stored archives the line says so; the whole file starts the panel again.
  proc::run({"rm", "-rf", root_.path("/root/backups")});
  root_.write(kDatabase, bad_header, 0600);
  {
    std::unique_ptr<tarvo::testing::PanelProgram> p = run("no-backups");
    ASSERT_TRUE(p->wait_exit()) << p->logs();
    EXPECT_THAT(p->out(), HasSubstr("; there is no backup in /root/backups, there is no "
                                    "pre-restore snapshot. Move the file away"))
        << p->logs();
    EXPECT_FALSE(root_.exists("/root/backups"));
  }
  root_.write(kDatabase, whole, 0600);
  std::unique_ptr<tarvo::testing::PanelProgram> again = run("whole");
  EXPECT_TRUE(again->wait_serving(port_)) << again->logs();
}

}  // namespace
}  // namespace damaged_database_it
}  // namespace tarvo::app
