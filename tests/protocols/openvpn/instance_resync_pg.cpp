#include "protocols/openvpn/instance_resync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/schema.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/output.hpp"
#include "support/standins.hpp"

namespace tarvo::openvpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class InstanceResyncTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::server_tables());
    root().write("/etc/openvpn/server/server.conf", "port 1194\n");
    root().write("/root/tarvo-agent", "agent", 0755);  // the panel's copy of the node agent
    log::setup_panel_log(root().path("/panel.log"));
    standins_ =
        std::make_unique<testing::Standins>(std::vector<std::string>{"systemctl", "sshpass"});
  }
  void TearDown() override {
    standins_.reset();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  void add_instance(int public_port, const std::string& protocol, bool active,
                    const std::vector<std::string>& servers) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::PortProtocol port{.public_port = public_port,
                              .protocol = protocol,
                              .management_port = public_port + 10000,
                              .is_active = active};
      core::port_protocols().insert(uow, port);
      for (const std::string& server : servers) core::port_servers().add(uow, port.id, server);
    }));
  }
  void add_node(const std::string& name, const std::string& status, int k) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Node node{.name = name,
                      .ip_address = case_address(100, 101, k),
                      .ssh_password = "pw-" + name,
                      .status = status};
      core::nodes().insert(uow, node);
    }));
  }
  std::vector<std::string> ssh_commands() const {
    std::vector<std::string> out;
    for (const testing::Call& call : standins_->calls("sshpass")) {
      out.push_back(call.argv[call.argv.size() - 2] + " " + call.argv.back());
    }
    return out;
  }
  std::string log_text() { return root().read("/panel.log"); }

  std::unique_ptr<testing::Standins> standins_;
  httpclient::Client node_session_;
};

TEST_P(InstanceResyncTest, EveryActiveInstanceOnEveryOnlineServerThenTheRestarts) {
  add_instance(1195, "udp", true, {"main"});
  add_instance(1196, "tcp", false, {"main"});
  add_instance(1197, "tcp", true, {"node_1"});
  add_node("edge", "online", 0);
  add_node("down", "offline", 1);
  run_global_sync(database(), node_session_);

  EXPECT_TRUE(root().exists("/etc/openvpn/server/server-1195-udp.conf"));
  EXPECT_TRUE(root().exists("/etc/openvpn/server/server-1197-tcp.conf"));
  EXPECT_FALSE(root().exists("/etc/openvpn/server/server-1196-tcp.conf"));
  EXPECT_THAT(standins_->calls("systemctl").size(), 8u);
  std::vector<std::string> local;
  for (const testing::Call& call : standins_->calls("systemctl")) local.push_back(call.line());
  EXPECT_THAT(local, ElementsAre("systemctl enable openvpn-server@server-1195-udp.service",
                                 "systemctl start openvpn-server@server-1195-udp.service",
                                 "systemctl enable openvpn-server@server-1197-tcp.service",
                                 "systemctl start openvpn-server@server-1197-tcp.service",
                                 "systemctl daemon-reload",
                                 "systemctl restart openvpn-server@server.service",
                                 "systemctl restart openvpn-server@server-1195-udp.service",
                                 "systemctl restart openvpn-server@server-1197-tcp.service"));
  std::string at = "root@" + case_address(100, 101, 0) + " ";
  std::vector<std::string> remote = ssh_commands();
  ASSERT_EQ(remote.size(), 15u);
  // The agent's set-up: the copy, its packages, its files, then its unit.
  EXPECT_EQ(remote[0], root().path("/root/tarvo-agent") + " " + at.substr(0, at.size() - 1) +
                           ":/root/tarvo-agent.new");
  EXPECT_EQ(remote[4], at + "systemctl daemon-reload");
  EXPECT_EQ(remote[5], at + "systemctl enable openvpn-status-server.service");
  EXPECT_EQ(remote[6], at + "systemctl restart openvpn-status-server.service");
  EXPECT_EQ(remote[7], at + "mkdir -p /var/log/openvpn");
  EXPECT_THAT(remote[8], ::testing::StartsWith(at + "printf '%s\\n' 'port 1195\n"));
  EXPECT_THAT(remote[8], ::testing::HasSubstr(" /etc/openvpn/server/server-1195-udp.conf || "));
  EXPECT_EQ(remote[9], at + "systemctl enable openvpn-server@server-1195-udp.service");
  EXPECT_EQ(remote[10], at + "systemctl start openvpn-server@server-1195-udp.service");
  EXPECT_THAT(remote[11], ::testing::HasSubstr(" /etc/openvpn/server/server-1197-tcp.conf || "));
  // A node's restarts in one command, which reads its sessions first when the panel counts.
  EXPECT_EQ(remote[14],
            at + "systemctl daemon-reload; systemctl restart openvpn-server@server.service; "
                 "systemctl restart openvpn-server@server-1195-udp.service; "
                 "systemctl restart openvpn-server@server-1197-tcp.service");
  for (const testing::Call& call : standins_->calls("sshpass")) {
    EXPECT_EQ(call.env.at("SSHPASS"), "pw-edge");
  }

  std::string log = log_text();
  std::vector<std::string> order = {">>> Starting global sync for all servers",
                                    "--- Syncing MAIN SERVER...",
                                    "Instance 1195/udp ADDED on main server.",
                                    "Instance 1197/tcp ADDED on main server.",
                                    "--- Syncing NODE: edge ---",
                                    "Instance 1197/tcp ADDED on node edge.",
                                    "--- Restarting services to apply changes ---",
                                    ">>> Global sync finished."};
  std::size_t pos = 0;
  for (const std::string& line : order) {
    std::size_t found = log.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line;
    pos = found;
  }
  EXPECT_THAT(log, Not(HasSubstr("NODE: down")));
}

TEST_P(InstanceResyncTest, NothingToAddStillReloadsAndRestartsEveryServer) {
  add_node("edge", "online", 0);
  standins_->reply("sshpass", {.status = 255});  // the node stops answering: the pass goes on
  run_global_sync(database(), node_session_);
  std::vector<std::string> local;
  for (const testing::Call& call : standins_->calls("systemctl")) local.push_back(call.line());
  EXPECT_THAT(local, ElementsAre("systemctl daemon-reload",
                                 "systemctl restart openvpn-server@server.service"));
  std::string at = "root@" + case_address(100, 101, 0) + " ";
  EXPECT_THAT(ssh_commands(),
              ElementsAre(root().path("/root/tarvo-agent") + " " + at.substr(0, at.size() - 1) +
                              ":/root/tarvo-agent.new",
                          at + "mkdir -p /var/log/openvpn",
                          at + "systemctl daemon-reload; systemctl restart "
                               "openvpn-server@server.service"));
  EXPECT_THAT(log_text(), HasSubstr("openvpn_status.py service setup failed on node edge: "
                                    "Command '['sshpass', '-e', 'scp', "));
  EXPECT_THAT(log_text(), HasSubstr(">>> Global sync finished."));
}

TEST_P(InstanceResyncTest, NoOnlineNodeHandlesOnlyTheMainServer) {
  add_instance(1195, "udp", true, {"node_1"});
  add_node("down", "offline", 0);
  run_global_sync(database(), node_session_);
  EXPECT_TRUE(standins_->calls("sshpass").empty());
  EXPECT_EQ(standins_->calls("systemctl").size(), 5u);
  EXPECT_THAT(log_text(), Not(HasSubstr("--- Syncing NODE: ")));
}

TEST_P(InstanceResyncTest, DatabaseFailureEndsThePassWithoutTheFinishingLine) {
  db::UnitOfWork uow(database());
  db::execute(uow, "DROP TABLE port_server_association");
  db::execute(uow, "DROP TABLE port_protocol");
  uow.commit();
  run_global_sync(database(), node_session_);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_THAT(log_text(), HasSubstr("Global sync stopped: "));
  EXPECT_THAT(log_text(), Not(HasSubstr(">>> Global sync finished.")));
}

TEST_P(InstanceResyncTest, RestoreMarkerQueuesOnePassAndIsDeleted) {
  EXPECT_EQ(queue_restore_resync(database(), node_session_, "/root/restore_sync_needed.flag"),
            nullptr);
  root().write("/root/restore_sync_needed.flag", "");
  std::unique_ptr<exec::Timer> timer;
  std::string out = testing::printed([&] {
    timer = queue_restore_resync(database(), node_session_, "/root/restore_sync_needed.flag",
                                 std::chrono::milliseconds(20));
  });
  EXPECT_EQ(out, "🚀 RESTORE DETECTED: Queueing full cluster resync...\n");
  EXPECT_FALSE(root().exists("/root/restore_sync_needed.flag"));
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(testing::eventually(
      [&] { return log_text().find(">>> Global sync finished.") != std::string::npos; }));
  EXPECT_THAT(log_text(), HasSubstr("--- Syncing MAIN SERVER..."));
}

TARVO_ON_BOTH_ENGINES(InstanceResyncTest);

}  // namespace
}  // namespace tarvo::openvpn
