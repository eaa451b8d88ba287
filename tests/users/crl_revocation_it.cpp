// A deleted user's certificate refused on the nodes: the main server's PKI made with easy-rsa and
// the repository's client script, the node a root of its own for the real tarvo-agent program,
// and a real openvpn server (null device, on the block's loopback address) checking a real
// openvpn client's certificate against the node's revocation list. An online node takes the new
// list in the deletion's own clean-up; an offline one when its agent is next found answering.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_program.hpp"
#include "base/httpclient.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "cleanup_wait.hpp"
#include "disable_fixture.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "openvpn_script_pki.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "support/eventually.hpp"
#include "support/tools.hpp"
#include "users/cleanup.hpp"
#include "users/crl_backlog.hpp"
#include "users/crl_push.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace crl_revocation_it {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::kPkiDir;

class CrlRevocationTest : public testing::UserDisableSideTest {
 protected:
  void SetUp() override {
    testing::UserDisableSideTest::SetUp();
    if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is missing";
    block_in(182, 1, 101);
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
    ASSERT_NO_FATAL_FAILURE(
        tarvo::testing::run_or_fail({root().path("/etc/openvpn/server/easy-rsa/easyrsa"),
                                     "build-server-full", "server", "nopass"},
                                    "/etc/openvpn/server/easy-rsa"));
    proc::Result added = add_openvpn_client(openvpn_client_files("alice"));
    ASSERT_TRUE(added.ok()) << added.err;
    // The revocation puts alice's files aside: the client keeps its own copies.
    root().write("/tmp/alice.crt", pki("/issued/alice.crt"));
    root().write("/tmp/alice.key", pki("/private/alice.key"));
    alice_serial_ = serial_of(root().path("/tmp/alice.crt"));
    ASSERT_FALSE(alice_serial_.empty());
    // The node's tree is the main server's as it was set up: alice's certificate still valid.
    for (const char* file : {"/crl.pem", "/index.txt"}) {
      root().write("/agent" + std::string(kPkiDir) + file, pki(file));
    }
    // Its OpenVPN console is an address where nothing listens.
    root().write("/agent/tmp/agent.json", R"({"listen_address": ")" + address(0) +
                                              R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                              R"("openvpn_console_host": ")" + address(1) +
                                              R"("})");
    agent_ = std::make_unique<agent::Program>(root().path("/agent"),
                                              root().path("/agent/tmp/agent.json"));
    ASSERT_TRUE(agent_->started());
    httpclient::Request probe;
    probe.url = nodes::agent_url(address(0), "/");
    probe.connect_timeout = 5s;
    ASSERT_TRUE(tarvo::testing::eventually([&] { return client_.send(probe).answered(); }, 60s))
        << root().read("/agent/tmp/agent.err");
  }
  void TearDown() override {
    nodes::set_node_answering_hook(nullptr);
    forget_crl_catch_up_waits();
    testing::UserDisableSideTest::TearDown();
  }
  // The node is checked `seconds` after the last check, answers, and any catch-up it starts
  // has ended.
  void check_after(int64_t id, double seconds) {
    timeutil::advance(seconds);
    nodes::clear_node_status_cache();
    EXPECT_EQ(nodes::check_and_update_node_status(database(), id), "online");
    ASSERT_TRUE(
        tarvo::testing::eventually([] { return crl_catch_up_pushes_in_flight() == 0; }, 60s));
  }
  int failed_catch_ups() {
    const std::string log = panel_log();
    int count = 0;
    for (size_t at = log.find("Revocation list catch-up failed"); at != std::string::npos;
         at = log.find("Revocation list catch-up failed", at + 1)) {
      ++count;
    }
    return count;
  }
  std::string pki(const std::string& file) { return root().read(std::string(kPkiDir) + file); }
  std::string node_crl() { return root().read("/agent" + std::string(kPkiDir) + "/crl.pem"); }
  // A certificate's serial as `openssl crl -text` writes it.
  static std::string serial_of(const std::string& certificate) {
    std::string line =
        tarvo::testing::tool_output({"openssl", "x509", "-noout", "-serial", "-in", certificate})
            .value_or("serial=");
    std::string serial = line.substr(line.find('=') + 1);
    while (!serial.empty() && serial.back() == '\n') serial.pop_back();
    return serial;
  }
  bool node_crl_lists_alice() {
    root().write("/tmp/node-crl.pem", node_crl());
    std::string text = tarvo::testing::tool_output({"openssl", "crl", "-noout", "-text", "-in",
                                                    root().path("/tmp/node-crl.pem")})
                           .value_or("");
    return text.find("Serial Number: " + alice_serial_) != std::string::npos;
  }
  void delete_alice() {
    start_user_cleanup(database(), client_, {.username = "alice"}, CleanupNameHold("alice"));
    ASSERT_TRUE(testing::finish_user_cleanups());
  }
  // What a real openvpn server that checks clients against the node's list logs while alice's
  // client tries to connect.
  std::string server_log_for_alice() {
    root().write("/tmp/node-crl.pem", node_crl());
    const std::string port = "11941";
    auto key = [&](const std::string& file) { return root().path(std::string(kPkiDir) + file); };
    const std::string tc = root().path("/etc/openvpn/server/tc.key");
    std::vector<std::string> server = {"openvpn",
                                       "--tls-server",
                                       "--dev",
                                       "null",
                                       "--proto",
                                       "udp",
                                       "--local",
                                       address(2),
                                       "--lport",
                                       port,
                                       "--ca",
                                       key("/ca.crt"),
                                       "--cert",
                                       key("/issued/server.crt"),
                                       "--key",
                                       key("/private/server.key"),
                                       "--dh",
                                       "none",
                                       "--tls-crypt",
                                       tc,
                                       "--crl-verify",
                                       root().path("/tmp/node-crl.pem"),
                                       "--tls-exit",
                                       "--verb",
                                       "3"};
    std::vector<std::string> client = {"openvpn",
                                       "--tls-client",
                                       "--dev",
                                       "null",
                                       "--proto",
                                       "udp",
                                       "--nobind",
                                       "--remote",
                                       address(2),
                                       port,
                                       "--ca",
                                       key("/ca.crt"),
                                       "--cert",
                                       root().path("/tmp/alice.crt"),
                                       "--key",
                                       root().path("/tmp/alice.key"),
                                       "--tls-crypt",
                                       tc,
                                       "--tls-exit",
                                       "--verb",
                                       "3"};
    auto served =
        std::async(std::launch::async, [&] { return proc::run(server, {.timeout = 20}); });
    proc::Result tried = proc::run(client, {.timeout = 8});
    proc::Result log = served.get();
    return log.out + log.err + "\n--- client ---\n" + tried.out;
  }

  std::string alice_serial_;
  std::unique_ptr<agent::Program> agent_;
};

TEST_P(CrlRevocationTest, ADeletedUsersCertificateIsRefusedByTheOnlineNode) {
  node(0, "online", /*listening=*/false);
  ASSERT_FALSE(node_crl_lists_alice());
  delete_alice();
  EXPECT_EQ(node_crl(), pki("/crl.pem")) << root().read("/agent/tmp/agent.err");
  EXPECT_EQ(root().read("/agent" + std::string(kPkiDir) + "/index.txt"), pki("/index.txt"));
  EXPECT_TRUE(node_crl_lists_alice()) << alice_serial_;
  // No restart: the servers read the list again for the next connection, which they refuse.
  EXPECT_TRUE(standins_->calls("systemctl").empty());
  std::string log = server_log_for_alice();
  EXPECT_NE(log.find("VERIFY ERROR: depth=0, error=certificate revoked: CN=alice"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("VERIFY OK: depth=0, CN=alice"), std::string::npos) << log;
}

TEST_P(CrlRevocationTest, AnOfflineNodeTakesTheListWhenItIsNextSeenOnline) {
  const int64_t id = node(0, "offline", /*listening=*/false);
  delete_alice();
  EXPECT_FALSE(node_crl_lists_alice());
  EXPECT_TRUE(crl_behind(id));

  // alice is still connected there through the node's OpenVPN console.
  tarvo::testing::FakeConsole console(
      address(1), 7505,
      tarvo::testing::FakeConsole::replying("SUCCESS: common name 'alice' found\r\n"));
  nodes::set_node_answering_hook(
      [this](int64_t node_id) { push_revocation_list_if_behind(database(), node_id); });
  check_after(id, 0);
  EXPECT_EQ(node_crl(), pki("/crl.pem")) << panel_log();
  EXPECT_TRUE(node_crl_lists_alice());
  EXPECT_FALSE(crl_behind(id));
  // Only the revoked certificate's session ends: no OpenVPN unit restarts under the others.
  std::vector<std::string> kills;
  for (const std::string& command : console.commands()) {
    if (command.starts_with("kill")) kills.push_back(command);
  }
  EXPECT_EQ(kills, std::vector<std::string>{"kill alice\n"}) << root().read("/agent/tmp/agent.err");
  EXPECT_TRUE(standins_->calls("systemctl").empty());
}

TEST_P(CrlRevocationTest, AFailedCatchUpIsTriedAgainAfterEverLongerWaits) {
  const int64_t id = node(0, "offline", /*listening=*/false);
  delete_alice();
  // The node has lost its PKI: every catch-up fails there.
  const std::string pki_dir = root().path("/agent" + std::string(kPkiDir));
  std::filesystem::rename(pki_dir, root().path("/agent/pki-aside"));
  nodes::set_node_answering_hook(
      [this](int64_t node_id) { push_revocation_list_if_behind(database(), node_id); });

  struct Step {
    double after;
    int failed;
  } steps[] = {{0, 1}, {60, 1}, {60, 2}, {120, 2}, {120, 3}, {479, 3}, {1, 4}};
  for (const Step& step : steps) {
    check_after(id, step.after);
    EXPECT_EQ(failed_catch_ups(), step.failed) << step.after;
  }
  EXPECT_TRUE(crl_behind(id));

  // Its PKI back, the next catch-up takes the list and the waits end with the mark.
  std::filesystem::rename(root().path("/agent/pki-aside"), pki_dir);
  check_after(id, 959);
  EXPECT_EQ(failed_catch_ups(), 4);
  check_after(id, 1);
  EXPECT_FALSE(crl_behind(id)) << panel_log();
  EXPECT_TRUE(node_crl_lists_alice());
}

TARVO_ON_BOTH_ENGINES(CrlRevocationTest);

}  // namespace
}  // namespace crl_revocation_it
}  // namespace tarvo::users
