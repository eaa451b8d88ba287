// The node's own secret through the agent's set-up over real sshpass, scp and ssh against a
// throw-away node host: the panel keeps it with the node, the node gets it in a file only root
// may read, and the node's agent then answers only requests signed with it.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/cooldown.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/node_host.hpp"

namespace tarvo::openvpn {
namespace agent_secret_setup_it {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentSecretSetupTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    db::create_all(database(), core::server_tables());
    log::setup_panel_log(root().path("/panel.log"));
    testing::stage_agent_program(root(), TARVO_AGENT_PROGRAM);
  }
  void TearDown() override {
    nodes::clear_agent_signing();
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  testing::NodeHost host_;
};

TEST_P(AgentSecretSetupTest, TheSetUpGivesTheNodeItsSecretAndItsAgentObeysOnlySignedRequests) {
  core::Node node;
  node.name = "edge-1";
  node.ip_address = host_.address();
  node.ssh_password = host_.password();
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));

  const std::string secret = nodes::ensure_agent_secret(database(), node);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(nodes::ensure_agent_secret(database(), node), secret);
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::nodes().get(uow, node.id)->agent_secret, secret);
  }
  ASSERT_TRUE(setup_openvpn_status_service_on_node(node))
      << root().read("/panel.log") << host_.sshd_log();

  EXPECT_EQ(host_.written(nodes::NODE_AGENT_SECRET_FILE), secret + "\n");
  EXPECT_EQ(host_.written_mode(nodes::NODE_AGENT_SECRET_FILE), 0600);
  EXPECT_FALSE(host_.written(std::string(nodes::NODE_AGENT_SECRET_FILE) + ".trvtmp"));
  EXPECT_EQ(root().read("/panel.log").find(secret), std::string::npos);

  httpclient::Client client;
  httpclient::Request status;
  status.url = nodes::agent_url(host_.address(), "");
  status.connect_timeout = 2s;
  // Unsigned: refused once the agent that read the secret answers at all.
  httpclient::Response unsigned_reply;
  // Asked until it answers, past the failure cool-down its first misses start.
  tarvo::nodes::AgentProbe until_it_answers;
  ASSERT_TRUE(testing::eventually(
      [&] {
        unsigned_reply = client.send(status);
        return unsigned_reply.answered();
      },
      20s))
      << host_.agent_log();
  EXPECT_EQ(unsigned_reply.status, 403) << unsigned_reply.body;
  // Signed by the panel's transport: answered.
  nodes::install_agent_signing(database());
  EXPECT_EQ(client.send(status).status, 200) << host_.agent_log();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentSecretSetupTest, ::testing::Values(db::Engine::sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace agent_secret_setup_it
}  // namespace tarvo::openvpn
