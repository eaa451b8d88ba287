// The restart of every OpenVPN server of a node as the recording sshpass sees it: the two remote
// steps, the pause between them, what a failure of either does and what is logged; and the kill
// step run by a real shell, as the node's sshd runs it, in a process namespace of its own.
#include "protocols/openvpn/node_restart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "nodes/status_cache.hpp"
#include "support/standins.hpp"
#include "support/temp_root.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class NodeRestartTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    log::setup_panel_log(root_.path("/panel.log"));
    nodes::clear_node_status_cache();
  }
  void TearDown() override {
    nodes::clear_node_status_cache();
    log::reset_for_tests();
  }
  bool restart() {
    return restart_all_openvpn_services_on_node(
        node_, [this](double seconds) { slept_.push_back(seconds); });
  }
  std::vector<std::string> remote() const {
    std::vector<std::string> out;
    for (const testing::Call& call : standins_.calls("sshpass")) out.push_back(call.argv.back());
    return out;
  }
  std::string log_text() const { return root_.read("/panel.log"); }

  core::Node node_{.id = 9, .name = "edge", .ip_address = "127.0.197.9", .ssh_password = "pw"};
  testing::Standins standins_{{"sshpass"}};
  std::vector<double> slept_;
};

TEST_F(NodeRestartTest, KillsThenEnablesAndStartsEveryUnit) {
  EXPECT_TRUE(restart());
  EXPECT_THAT(remote(), ElementsAre(NODE_KILL_COMMAND, NODE_START_COMMAND));
  EXPECT_THAT(slept_, ElementsAre(1.5));
  for (const char* line : {"Initiating AGGRESSIVE OpenVPN service restart on node 'edge'...",
                           "Sending aggressive PKILL command to node 'edge'...",
                           "All lingering OpenVPN processes on 'edge' pkilled.",
                           "Successfully enabled and (re)started all OpenVPN services on node "
                           "'edge'."}) {
    EXPECT_THAT(log_text(), HasSubstr(line));
  }
  EXPECT_EQ(nodes::cached_retry_count(9), 0);
}

TEST_F(NodeRestartTest, FailedStepsAreLoggedAndCounted) {
  // A failed kill only warns; the start still runs and decides.
  standins_.queue("sshpass", {.status = 1, .err = "pkill: killing pid 7 failed"});
  EXPECT_TRUE(restart());
  EXPECT_THAT(log_text(), HasSubstr("Pkill command may have failed on node 'edge', but proceeding "
                                    "anyway. Error: "));
  EXPECT_EQ(remote().size(), 2u);

  standins_.clear_calls();
  standins_.queue("sshpass", {});
  standins_.queue("sshpass", {.status = 123, .err = "Job for openvpn-server@x.service failed"});
  EXPECT_FALSE(restart());
  EXPECT_THAT(log_text(), HasSubstr("Failed to enable/restart OpenVPN services on node 'edge'. "
                                    "Error: "));
  EXPECT_THAT(log_text(), HasSubstr("returned non-zero exit status 123."));

  // Unreachable: both steps fail, each counted once, the password never shown.
  nodes::clear_node_status_cache();
  slept_.clear();
  standins_.reply("sshpass", {.status = 255, .err = "ssh: connect to host: Connection refused"});
  EXPECT_FALSE(restart());
  EXPECT_THAT(slept_, ElementsAre(1.5));
  EXPECT_EQ(nodes::cached_retry_count(9), 2);
  EXPECT_THAT(log_text(), Not(HasSubstr("pw'")));
}

// The remote shell's own command line holds the word openvpn: the kill ends the daemons and
// leaves the shell, whose exit status says the step went through.
TEST_F(NodeRestartTest, TheKillStepEndsTheDaemonsAndNotItsOwnShell) {
  const std::string daemon = root_.path("/bin/openvpn");  // a process named openvpn
  std::filesystem::create_directories(root_.path("/bin"));
  std::filesystem::create_symlink("/bin/sleep", daemon);
  const char* script = R"("$1" 30 & daemon=$!
bash -c "$2"
echo "shell=$?"
wait "$daemon"
echo "daemon=$?")";
  proc::Result run = proc::run({"unshare", "--pid", "--fork", "--mount-proc", "bash", "-c", script,
                                "bash", daemon, NODE_KILL_COMMAND},
                               {.timeout = 20});
  ASSERT_FALSE(run.timed_out) << "the daemon outlived the kill";
  EXPECT_EQ(run.out, "shell=0\ndaemon=137\n") << run.err;
}

}  // namespace
}  // namespace tarvo::openvpn
