// The daily log clean-up under a temporary root: aged "*.log" files in /var/log and
// /var/log/openvpn emptied or deleted, newer files, other names and sub-folders left alone,
// links followed only within their folder, and the journal vacuum through a recording stand-in.
#include "maintenance/log_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::maintenance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LogCleanupTest : public testing::TempRootTest {
 protected:
  void SetUp() override { log::setup_panel_log(root_.path("/panel.log")); }
  void TearDown() override { log::reset_for_tests(); }
  // A file at a system path last modified `days` days ago.
  void aged(const std::string& path, double days, const std::string& text = "old lines\n") {
    root_.write(path, text);
    age(path, days);
  }
  void age(const std::string& path, double days) {
    timespec when[2];
    when[0].tv_sec = when[1].tv_sec = std::time(nullptr) - static_cast<time_t>(days * 86400);
    when[0].tv_nsec = when[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, root_.path(path).c_str(), when, AT_SYMLINK_NOFOLLOW);
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    std::string text = root_.read("/panel.log");
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
    }
    return out;
  }
};

TEST_F(LogCleanupTest, OldFilesEmptiedOrDeleted) {
  testing::Standins standins({"journalctl"});
  aged("/var/log/auth.log", 8);
  aged("/var/log/kern.log", 6);
  aged("/var/log/openvpn.log", 8);
  aged("/var/log/ocserv-status.log", 8);
  aged("/var/log/syslog", 30);
  aged("/var/log/apt/history.log", 30);
  aged("/var/log/.hidden.log", 30);
  aged("/var/log/openvpn/status.log", 8);
  aged("/var/log/openvpn/server.log", 1);
  // An old folder named like a log cannot be deleted; the next file is still handled.
  ::mkdir(root_.path("/var/log/a-folder.log").c_str(), 0755);
  age("/var/log/a-folder.log", 9);
  aged("/var/log/zz.log", 9);

  cleanup_old_logs_task();

  EXPECT_THAT(standins.lines(), ElementsAre("journalctl --vacuum-time=7d"));
  EXPECT_FALSE(root_.exists("/var/log/auth.log"));
  EXPECT_FALSE(root_.exists("/var/log/zz.log"));
  EXPECT_EQ(root_.read("/var/log/kern.log"), "old lines\n");
  for (const char* emptied :
       {"/var/log/openvpn.log", "/var/log/ocserv-status.log", "/var/log/openvpn/status.log"}) {
    EXPECT_TRUE(root_.exists(emptied)) << emptied;
    EXPECT_EQ(root_.read(emptied), "") << emptied;
  }
  for (const char* kept : {"/var/log/syslog", "/var/log/apt/history.log", "/var/log/.hidden.log",
                           "/var/log/openvpn/server.log"}) {
    EXPECT_EQ(root_.read(kept), "old lines\n") << kept;
  }
  EXPECT_THAT(logged(),
              ElementsAre("--- Starting Daily Log Cleanup ---",
                          "Systemd journal vacuumed (7 days retention).",
                          HasSubstr("Error processing log file /var/log/a-folder.log: [Errno 21]"),
                          "Deleted old log file: /var/log/auth.log",
                          "Truncated old log file: /var/log/ocserv-status.log",
                          "Truncated old log file: /var/log/openvpn.log",
                          "Deleted old log file: /var/log/zz.log",
                          "Truncated old log file: /var/log/openvpn/status.log"));
}

TEST_F(LogCleanupTest, LinksAreEmptiedOnlyWithinTheirFolder) {
  testing::Standins standins({"journalctl"});
  aged("/var/log/openvpn/real-status.txt", 9, "kept\n");
  aged("/etc/shadow-like", 9, "secret\n");
  ::symlink(root_.path("/var/log/openvpn/real-status.txt").c_str(),
            root_.path("/var/log/openvpn/a.log").c_str());
  ::symlink(root_.path("/etc/shadow-like").c_str(), root_.path("/var/log/openvpn/b.log").c_str());
  cleanup_old_logs_task();
  EXPECT_EQ(root_.read("/var/log/openvpn/real-status.txt"), "");
  EXPECT_EQ(root_.read("/etc/shadow-like"), "secret\n");
  EXPECT_THAT(logged(), ::testing::Contains(HasSubstr(
                            "Error processing log file /var/log/openvpn/b.log: symbolic link")));
}

TEST_F(LogCleanupTest, MissingJournalctlTouchesNoFile) {
  aged("/var/log/auth.log", 8);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", root_.path("/tmp").c_str(), 1);
  cleanup_old_logs_task();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(root_.exists("/var/log/auth.log"));
  EXPECT_THAT(logged(), ElementsAre("--- Starting Daily Log Cleanup ---",
                                    HasSubstr("Error during log cleanup task: ")));
}

}  // namespace
}  // namespace tarvo::maintenance
