#include "protocols/l2tp_cisco/l2tp_stats.hpp"

#include <gtest/gtest.h>

#include "l2tp_files_fixture.hpp"

namespace tarvo::l2tp_cisco {
namespace {

using testing_support::L2tpFilesTest;

// The kernel's table: two header lines, then one line per interface.
std::string net_dev(const std::string& lines) {
  return "Inter-|   Receive                            |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n" +
         lines;
}

std::string dev_line(const std::string& name, int64_t rx, int64_t tx) {
  return "  " + name + ": " + std::to_string(rx) + " 5 0 0 0 0 0 0 " + std::to_string(tx) +
         " 7 0 0 0 0 0 0\n";
}

class L2tpStatsTest : public L2tpFilesTest {};

TEST_F(L2tpStatsTest, CountsEveryListedInterfaceOfAUser) {
  active_users(
      "alice:ppp0\nalice:ppp1\n"
      "bob:ppp2:extra\nnocolon\n"
      " carol : ppp3\n"       // the interface keeps its leading space: no match
      "old:ppp4\nnew:ppp4\n"  // the later line wins
      "gone:ppp9\n");         // not in /proc/net/dev
  root_.write(PROC_NET_DEV_PATH,
              net_dev(dev_line("lo", 1, 1) + dev_line("ppp0", 100, 10) + dev_line("ppp1", 200, 20) +
                      dev_line("ppp2", 1, 1) + dev_line("ppp3", 1, 1) + dev_line("ppp4", 50, 5)));
  std::map<std::string, L2tpUserStats> stats = get_local_l2tp_stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats["alice"].active, 2);
  EXPECT_EQ(stats["alice"].rx, 300);
  EXPECT_EQ(stats["alice"].tx, 30);
  EXPECT_EQ(stats["new"].active, 1);
  EXPECT_EQ(stats["new"].rx, 50);
  EXPECT_EQ(stats["new"].tx, 5);
  EXPECT_EQ(panel_log(), "");
}

TEST_F(L2tpStatsTest, NothingToReadIsQuiet) {
  // No active-users file at all, then one without a usable line: /proc/net/dev (missing here,
  // which would be an error) is not read.
  EXPECT_TRUE(get_local_l2tp_stats().empty());
  active_users("a:b:c\n\nplain\n");
  EXPECT_TRUE(get_local_l2tp_stats().empty());
  EXPECT_EQ(panel_log(), "");
}

TEST_F(L2tpStatsTest, BadCounterLineStopsWithWhatWasCounted) {
  struct Case {
    std::string bad_line;
    std::string error;
  };
  for (const Case& c : {
           Case{"  ppp1: 1 2 3\n", "Local L2TP Stats Error: list index out of range"},
           Case{"  ppp1: 1 2 3 4 5 6 7 8 x\n",
                "Local L2TP Stats Error: invalid literal for int() with base 10: 'x'"},
       }) {
    SCOPED_TRACE(c.bad_line);
    active_users("alice:ppp0\nalice:ppp1\nbob:ppp2\n");
    root_.write(PROC_NET_DEV_PATH,
                net_dev(dev_line("ppp0", 100, 10) + c.bad_line + dev_line("ppp2", 1, 1)));
    std::map<std::string, L2tpUserStats> stats = get_local_l2tp_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats["alice"].active, 1);  // ppp1 is counted whole or not at all
    EXPECT_EQ(stats["alice"].rx, 100);
    EXPECT_NE(panel_log().find(c.error), std::string::npos) << panel_log();
  }
}

TEST_F(L2tpStatsTest, FileFaultsAreLoggedAndGiveNothing) {
  // A symbolic link at the file's path is not followed.
  root_.write("/etc/elsewhere", "alice:ppp0\n");
  std::filesystem::create_directories(root_.path("/dev/shm"));
  std::filesystem::create_symlink(root_.path("/etc/elsewhere"), root_.path(ACTIVE_L2TP_USERS_PATH));
  root_.write(PROC_NET_DEV_PATH, net_dev(dev_line("ppp0", 100, 10)));
  EXPECT_TRUE(get_local_l2tp_stats().empty());
  EXPECT_NE(panel_log().find("Local L2TP Stats Error: "), std::string::npos);

  // A missing /proc/net/dev.
  std::filesystem::remove(root_.path(ACTIVE_L2TP_USERS_PATH));
  active_users("alice:ppp0\n");
  std::filesystem::remove(root_.path(PROC_NET_DEV_PATH));
  EXPECT_TRUE(get_local_l2tp_stats().empty());
  EXPECT_NE(panel_log().find("Local L2TP Stats Error: [Errno 2] No such file or directory: "
                             "'/proc/net/dev'"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvo::l2tp_cisco
