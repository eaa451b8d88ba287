// The start-up pinning of the main server's management console to 127.0.0.1: the files as they
// come out, whether the main unit was restarted (recording systemctl), and what was printed.
#include "protocols/openvpn/mgmt_pinning.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocols/openvpn/server_settings.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

constexpr const char* kSecured =
    "Security enhancement: Main server.conf management port has been secured.\n";

class MgmtPinningTest : public testing::TempRootTest {
 protected:
  std::string run() {
    return testing::printed([] { secure_server_conf_management_port(); });
  }
  testing::Standins standins_{{"systemctl"}};
};

TEST_F(MgmtPinningTest, ManagementLinesComeOutPinned) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // nullptr: left as it was, nothing restarted or printed
  };
  const Case cases[] = {
      {"wildcard address", "port 1194\nmanagement 0.0.0.0 7505\nproto udp\n",
       "port 1194\nmanagement 127.0.0.1 7505\nproto udp\n"},
      {"loopback, another port", "port 1194\nmanagement 127.0.0.1 7506\n", nullptr},
      {"127.0.0.10 holds the text", "  management 127.0.0.10 7505  \n", nullptr},
      {"two open lines", "management 0.0.0.0 7505\nverb 3\n\tmanagement 10.0.0.1 7505\n",
       "management 127.0.0.1 7505\nverb 3\nmanagement 127.0.0.1 7505\n"},
      {"a tab is not a management line", "management\t0.0.0.0 7505",
       "management\t0.0.0.0 7505\nmanagement 127.0.0.1 7505\n"},
      {"commented out", "port 1194\n# management 0.0.0.0 7505\n;management 0.0.0.0 1\n",
       "port 1194\n# management 0.0.0.0 7505\n;management 0.0.0.0 1\n\n"
       "management 127.0.0.1 7505\n"},
      {"already pinned", "port 1194\nmanagement 127.0.0.1 7505\n", nullptr},
      {"CR LF lines, one open", "port 1194\r\nmanagement 0.0.0.0 7505\r\n",
       "port 1194\nmanagement 127.0.0.1 7505\n"},
      {"CR LF lines, pinned", "port 1194\r\nmanagement 127.0.0.1 7505\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standins_.clear_calls();
    root_.write(SERVER_CONF, c.before, 0640);
    std::string out = run();
    if (c.after) {
      EXPECT_EQ(root_.read(SERVER_CONF), c.after);
      EXPECT_EQ(root_.mode(SERVER_CONF), 0640);
      EXPECT_EQ(out, kSecured);
      ASSERT_EQ(standins_.lines(),
                std::vector<std::string>{"systemctl restart openvpn-server@server.service"});
      // Pinned now: the next start changes nothing.
      standins_.clear_calls();
      EXPECT_EQ(run(), "");
      EXPECT_EQ(root_.read(SERVER_CONF), c.after);
    } else {
      EXPECT_EQ(root_.read(SERVER_CONF), c.before);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(standins_.calls().empty());
    }
  }
}

TEST_F(MgmtPinningTest, MissingFileAndFailuresNeverStopTheStart) {
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(root_.exists(SERVER_CONF));
  EXPECT_TRUE(standins_.calls().empty());

  // A failed restart is not reported; the file stays written.
  standins_.reply("systemctl", {.status = 1, .err = "Job failed"});
  root_.write(SERVER_CONF, "management 0.0.0.0 7505\n");
  EXPECT_EQ(run(), kSecured);
  EXPECT_EQ(root_.read(SERVER_CONF), "management 127.0.0.1 7505\n");

  // An unreadable configuration (a folder here) is printed, nothing restarted.
  standins_.clear_calls();
  std::filesystem::remove(root_.path(SERVER_CONF));
  std::filesystem::create_directory(root_.path(SERVER_CONF));
  EXPECT_EQ(run().rfind("Could not secure management port in server.conf: ", 0), 0u);
  EXPECT_TRUE(standins_.calls().empty());
}

}  // namespace
}  // namespace tarvo::openvpn
