// A node set up before signing, on a throw-away node host with the real agent: the panel gives
// it a secret by itself when a status check finds it answering, and a try that cannot log in
// says why in the node's status reason and is tried again only after its back-off.
#include "nodes/unsigned_upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/schema_upkeep.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/node_host.hpp"

namespace tarvo::nodes {
namespace {

using namespace std::chrono_literals;

class AgentUpgradeHostTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    core::create_all_tables(database());
    clear_node_status_cache();
    forget_agent_upgrades();
    log::setup_panel_log(root().path("/panel.log"));
    testing::stage_agent_program(root(), TARVO_AGENT_PROGRAM);
    host_.standins().reply("systemctl", {.out = "active\n"});
  }
  void TearDown() override {
    set_node_answering_hook(nullptr);
    EXPECT_TRUE(testing::eventually([] { return agent_upgrades_in_flight() == 0; }, 120s));
    clear_agent_signing();
    timeutil::use_system_clock();
    forget_agent_upgrades();
    log::reset_for_tests();
    clear_node_status_cache();
    EngineTest::TearDown();
  }

  // A node whose agent runs on the host without a secret, as one set up before signing, with
  // the answering hook of the panel's start-up and every request signed as the panel's are.
  core::Node unsigned_node() {
    core::Node n;
    n.name = "edge";
    n.ip_address = host_.address();
    n.ssh_password = host_.password();
    n.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    EXPECT_TRUE(openvpn::setup_openvpn_status_service_on_node(n))
        << root().read("/panel.log") << host_.sshd_log();
    EXPECT_TRUE(testing::eventually([&] { return !unsigned_answer().failure; }, 20s))
        << host_.agent_log();
    install_agent_signing(database());
    set_node_answering_hook(
        [this](int64_t node_id) { upgrade_unsigned_agent_when_due(database(), node_id); });
    return n;
  }
  // What the agent answers a request that is not signed (signing is off afterwards).
  AgentAnswer unsigned_answer() {
    clear_agent_signing();
    // A status check, as the panel's own: it goes out in the cool-down of an earlier failure.
    AgentProbe probe;
    httpclient::Client client;
    return ask_agent_status(client, host_.address(), 10s);
  }
  // One status check of the node, and the upgrade it starts run to its end.
  void check(int64_t node_id) {
    ASSERT_EQ(probe_and_update_node_status(database(), node_id).status, "online");
    ASSERT_TRUE(testing::eventually([] { return agent_upgrades_in_flight() == 0; }, 120s));
  }
  std::optional<std::string> stored_secret(int64_t node_id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, node_id)->agent_secret;
  }
  // The node's status reason of a failed try, as its row stands now.
  std::string failure_of(int64_t node_id) {
    db::UnitOfWork uow(database());
    return agent_upgrade_failure(core::nodes().get(uow, node_id).value());
  }
  void set_password(int64_t node_id, const std::string& password) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Node n = core::nodes().get(uow, node_id).value();
      const core::Node before = n;
      n.ssh_password = password;
      core::nodes().update_changed(uow, n, before);
    }));
  }
  // The tries that failed so far, as the panel's log tells them.
  std::size_t failed_tries() {
    const std::string log = root().read("/panel.log");
    std::size_t count = 0;
    for (std::size_t at = 0;
         (at = log.find("was not upgraded to signed requests", at)) != std::string::npos; ++at) {
      ++count;
    }
    return count;
  }
  // The node's secret file holds the stored secret, and its agent takes only signed requests.
  void expect_signed(int64_t node_id) {
    const std::optional<std::string> secret = stored_secret(node_id);
    ASSERT_TRUE(secret && secret->size() == 64) << root().read("/panel.log");
    EXPECT_EQ(host_.written(NODE_AGENT_SECRET_FILE), *secret + "\n");
    EXPECT_EQ(host_.written_mode(NODE_AGENT_SECRET_FILE), 0600);
    EXPECT_EQ(root().read("/panel.log").find(*secret), std::string::npos);
    EXPECT_TRUE(testing::eventually(
        [&] { return unsigned_answer().refused == AgentRefusal::unsigned_; }, 20s))
        << host_.agent_log();
    install_agent_signing(database());
    AgentProbe probe;
    httpclient::Client client;
    EXPECT_FALSE(agent_unanswered(client, host_.address()));
    EXPECT_EQ(failure_of(node_id), "");
  }

  testing::NodeHost host_;
};

TEST_P(AgentUpgradeHostTest, AnUnsignedNodeGetsASecretAtItsFirstAnswer) {
  const core::Node edge = unsigned_node();
  ASSERT_FALSE(stored_secret(edge.id));
  check(edge.id);
  expect_signed(edge.id);
  // A node that has one is left alone: no further try, no restart.
  const std::size_t restarts = host_.standins().calls("systemctl").size();
  check(edge.id);
  EXPECT_EQ(host_.standins().calls("systemctl").size(), restarts);
}

// The panel's SSH password no longer opens the node: each try fails with its words in the
// status reason, stores no secret, and the next comes only 2 min, then 4 min later.
TEST_P(AgentUpgradeHostTest, AFailedTrySaysWhyAndWaitsItsBackOff) {
  const core::Node edge = unsigned_node();
  timeutil::use_manual_clock(timeutil::now());
  set_password(edge.id, "not the password");
  check(edge.id);
  ASSERT_EQ(failed_tries(), 1u) << root().read("/panel.log");
  const std::string reason = failure_of(edge.id);
  EXPECT_TRUE(
      reason.starts_with("Agent not upgraded to signed requests: its secret could not be "
                         "written on the node: remote command failed (exit 5)"))
      << reason;
  EXPECT_NE(reason.find("; next try after " +
                        timeutil::strftime(timeutil::add_seconds(timeutil::now_local(), 120),
                                           "%Y-%m-%d %H:%M:%S")),
            std::string::npos)
      << reason;
  EXPECT_FALSE(stored_secret(edge.id).value_or("").size());
  EXPECT_FALSE(host_.written(NODE_AGENT_SECRET_FILE));

  struct Step {
    double advance;
    std::size_t tries;
  } steps[] = {{0, 1}, {119, 1}, {1, 2}, {239, 2}};
  for (const Step& s : steps) {
    timeutil::advance(s.advance);
    check(edge.id);
    EXPECT_EQ(failed_tries(), s.tries) << "after " << s.advance;
  }
  // The operator puts the password right; the try after the 4 min gives the node its secret.
  set_password(edge.id, host_.password());
  timeutil::advance(1);
  check(edge.id);
  EXPECT_EQ(failed_tries(), 2u);
  expect_signed(edge.id);
}

// The secret reached the node but the agent would not restart: the status reason says so, and
// the next try restarts the agent alone, under the same secret.
TEST_P(AgentUpgradeHostTest, ARestartLeftIsTriedAloneNextTime) {
  const core::Node edge = unsigned_node();
  timeutil::use_manual_clock(timeutil::now());
  host_.standins().queue("systemctl", {.status = 1, .err = "Job failed"});
  check(edge.id);
  const std::optional<std::string> secret = stored_secret(edge.id);
  ASSERT_TRUE(secret && secret->size() == 64);
  EXPECT_TRUE(failure_of(edge.id).starts_with(
      "Agent not upgraded to signed requests: its agent was not restarted to read its secret: "
      "remote command failed (exit 1): Job failed; next try after "))
      << failure_of(edge.id);
  EXPECT_FALSE(unsigned_answer().failure);  // the old agent runs on
  install_agent_signing(database());

  timeutil::advance(120);
  check(edge.id);
  EXPECT_EQ(stored_secret(edge.id), secret);
  expect_signed(edge.id);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AgentUpgradeHostTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::nodes
