#include "nodes/status_check.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/timeutil.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/status_cache.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"

namespace tarvo::nodes {
namespace {

using testing::HttpReply;
using testing::HttpRequest;

class NodeStatusCheckTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    use_test_clock();
    clear_node_status_cache();
    db::create_all(database(), core::server_tables());
  }

  // An address of this test alone: tests and engines run in parallel.
  std::string address(int n) const {
    return "127.0." + std::to_string(engine() == db::Engine::sqlite ? 31 : 32) + "." +
           std::to_string(n);
  }

  void start_agent(int n) {
    agent_ = std::make_unique<testing::HttpServer>(
        [this](const HttpRequest&) { return HttpReply::json("{}", status_); }, address(n),
        AGENT_PORT);
  }

  core::Node add_node(const std::string& ip, const std::string& status,
                      std::optional<timeutil::DateTime> last_checked = {}) {
    core::Node node;
    node.name = "n" + std::to_string(++made_);
    node.ip_address = ip;
    node.ssh_password = "pw";
    node.status = status;
    node.last_checked = last_checked;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node;
  }

  core::Node stored(int64_t id) {
    db::UnitOfWork uow(database());
    return *core::nodes().get(uow, id);
  }

  timeutil::DateTime minutes_ago(double minutes) {
    return timeutil::from_epoch(timeutil::now() - minutes * 60);
  }

  int status_ = 200;
  int made_ = 0;
  std::unique_ptr<testing::HttpServer> agent_;
  testing::Standins standins_{{"sshpass"}};
};

TEST_P(NodeStatusCheckTest, ProbeResultsReachTheCacheAndTheRow) {
  start_agent(1);
  core::Node node = add_node(address(1), "offline");
  EXPECT_EQ(check_and_update_node_status(database(), node.id), "online");
  EXPECT_EQ(stored(node.id).status, "online");
  EXPECT_TRUE(standins_.calls("sshpass").empty());
  pyjson::Json record = *node_status(node.id);
  EXPECT_EQ(record["error"], "");
  EXPECT_EQ(record["last_success"], record["last_checked"]);

  // Fresh for 30 s: the record answers without a probe.
  status_ = 500;
  timeutil::advance(29);
  EXPECT_EQ(check_and_update_node_status(database(), node.id), "online");
  EXPECT_EQ(agent_->request_count(), 1u);
  timeutil::advance(1);
  EXPECT_EQ(check_and_update_node_status(database(), node.id), "offline");
  EXPECT_EQ(agent_->request_count(), 2u);
  auto restarts = standins_.calls("sshpass");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].argv.back(), AGENT_RESTART_COMMAND);
  EXPECT_EQ(restarts[0].env.at("SSHPASS"), "pw");
  pyjson::Json failed = *node_status(node.id);
  EXPECT_EQ(failed["last_success"], record["last_success"]);
  EXPECT_EQ(stored(node.id).status, "offline");
  timeutil::DateTime changed = *stored(node.id).last_checked;

  // offline again: nothing is written, last_checked keeps the time of the change.
  timeutil::advance(31);
  EXPECT_EQ(check_and_update_node_status(database(), node.id), "offline");
  EXPECT_EQ(timeutil::isoformat(*stored(node.id).last_checked), timeutil::isoformat(changed));
}

TEST_P(NodeStatusCheckTest, ProtectedStatusesWaitUntilStale) {
  start_agent(2);
  struct Case {
    std::optional<double> minutes;
    std::string answer;
  } cases[] = {
      {10, "installing"}, {15, "installing"}, {std::nullopt, "installing"}, {16, "online"}};
  for (const Case& c : cases) {
    std::optional<timeutil::DateTime> checked;
    if (c.minutes) checked = minutes_ago(*c.minutes);
    core::Node node = add_node(address(2), "installing", checked);
    EXPECT_EQ(check_and_update_node_status(database(), node.id), c.answer);
    EXPECT_EQ(stored(node.id).status, c.answer);
  }
  EXPECT_EQ(agent_->request_count(), 1u);
}

TEST_P(NodeStatusCheckTest, MissingNodesAndAddresses) {
  EXPECT_EQ(check_and_update_node_status(database(), 999), "offline");
  EXPECT_FALSE(node_status(999));
  core::Node blank = add_node("", "online");
  EXPECT_EQ(check_and_update_node_status(database(), blank.id), "offline");
  EXPECT_EQ((*node_status(blank.id))["error"], "Node IP for agent is missing");
}

TEST_P(NodeStatusCheckTest, StatusGatedRunner) {
  start_agent(3);
  core::Node busy = add_node(address(3), "installing", minutes_ago(1));
  SshResult refused = safe_run_ssh_command(database(), busy, "true");
  EXPECT_EQ(refused.error, "Node " + busy.name + " is offline");
  EXPECT_EQ(refused.node_status, "installing");
  EXPECT_TRUE(standins_.calls("sshpass").empty());

  core::Node node = add_node(address(3), "online");
  standins_.queue("sshpass", {1, "", "warn\n"});
  SshResult ran = safe_run_ssh_command(database(), node, "false");
  EXPECT_TRUE(ran.success);  // the exit status is not tested
  EXPECT_EQ(ran.error, "warn");
  EXPECT_EQ(standins_.calls("sshpass").back().line(),
            "sshpass -e ssh -o ConnectTimeout=10 -o StrictHostKeyChecking=accept-new root@" +
                address(3) + " false");

  standins_.queue("sshpass", {0, "", "", 3});
  SshResult late = safe_run_ssh_command(database(), node, "sleep 9", 0.5);
  EXPECT_EQ(late.error, "Connection timeout");
  EXPECT_EQ(late.node_status, "offline");
  EXPECT_EQ(late.retry_count, 1);
  SshResult after = safe_run_ssh_command(database(), node, "true");
  EXPECT_EQ(after.node_status, "offline");
  EXPECT_EQ(standins_.calls("sshpass").size(), 2u);
}

TEST_P(NodeStatusCheckTest, HealthJobChecksEveryNode) {
  start_agent(4);
  core::Node a = add_node(address(4), "offline");
  core::Node b = add_node(address(4), "offline");
  check_nodes_health(database());
  EXPECT_EQ(stored(a.id).status, "online");
  EXPECT_EQ(stored(b.id).status, "online");
}

TARVO_ON_BOTH_ENGINES(NodeStatusCheckTest);

}  // namespace
}  // namespace tarvo::nodes
