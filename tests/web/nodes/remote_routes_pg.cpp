// The node page's routes that run root work on a node (OpenVPN installation, configuration copy,
// server.conf patch) through the whole web application on both engines, against a node played
// by the sshpass stand-in.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "nodes/locks.hpp"
#include "nodes/server_conf_patch.hpp"
#include "provisioning/node_work.hpp"
#include "support/sshpass_node.hpp"
#include "support/user_route_fixture.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app::testing {
namespace {

constexpr const char* kPassword = "Node-Root-Pw-81";
const char* const kRoutes[] = {"/install_openvpn_on_node/", "/copy_config_to_node/",
                               "/update_node_config/"};

class NodeRemoteRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the node stand-in needs root";
    node_ = std::make_unique<tarvo::testing::SshpassNode>(kPassword, standins_.get());
  }
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return provision::node_work_in_flight() == 0; },
                                           std::chrono::seconds(60)));
    node_.reset();
  }
  core::Node add_node(const std::string& protocol = "udp") {
    core::Node node;
    node.name = "edge";
    node.ip_address = "127.0.208.30";
    node.ssh_password = kPassword;
    node.openvpn_port = "443";
    node.protocol = protocol;
    node.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node;
  }
  std::string status_of(int64_t id) {
    db::UnitOfWork uow(database());
    return core::nodes().get(uow, id)->status.value_or("<null>");
  }
  bool status_becomes(int64_t id, const std::string& status) {
    return tarvo::testing::eventually([&] { return status_of(id) == status; },
                                      std::chrono::seconds(60));
  }

  static nlohmann::json started(const char* message) {
    return {{"success", true}, {"message", message}};
  }

  std::unique_ptr<tarvo::testing::SshpassNode> node_;
};

TEST_P(NodeRemoteRoutesTest, StrangersSubAdminsAndRequestsWithoutTheTokenAreRefusedFirst) {
  const core::Node node = add_node();
  const nlohmann::json unauthorized = {{"success", false}, {"message", "Unauthorized"}};
  for (const char* route : kRoutes) {
    SCOPED_TRACE(route);
    const std::string path = route + std::to_string(node.id);
    EXPECT_EQ(send("GET", path, nullptr).json, unauthorized);
    RouteReply seller_reply = send("GET", path, seller(sub_admin()));
    EXPECT_EQ(seller_reply.status, 401);
    EXPECT_EQ(seller_reply.json, unauthorized);

    RouteReply no_token = send("GET", path, admin(), "", "", /*csrf=*/false);
    EXPECT_EQ(no_token.status, 302);
    EXPECT_EQ(no_token.session["_flashes"][0][1], web::CSRF_FORM_MESSAGE);
    RouteReply script = send("GET", path, admin(), "", "application/json", /*csrf=*/false);
    EXPECT_EQ(script.status, 403);
    EXPECT_EQ(script.json,
              nlohmann::json({{"success", false}, {"message", web::CSRF_SCRIPT_MESSAGE}}));

    RouteReply missing = send("GET", route + std::to_string(node.id + 1), admin());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json, nlohmann::json({{"success", false}, {"message", "Node not found"}}));
  }
  EXPECT_EQ(provision::node_work_in_flight(), 0);
  EXPECT_TRUE(node_->calls().empty());
  EXPECT_EQ(status_of(node.id), "online");
}

TEST_P(NodeRemoteRoutesTest, ServerConfPatchRunsEveryCommandAndMarksTheNodeConfiguring) {
  node_->write(nodes::NODE_SERVER_CONF,
               "port 1194\nproto tcp\nmanagement 127.0.0.1 1\nmanagement 127.0.0.1 2\n");
  const core::Node node = add_node("UDP");
  RouteReply reply = send("GET", "/update_node_config/" + std::to_string(node.id), admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, started("Node configuration updated successfully."));
  EXPECT_EQ(status_of(node.id), "configuring");
  EXPECT_EQ(node_->commands(), nodes::server_conf_updates(node));
  EXPECT_EQ(node_->read(nodes::NODE_SERVER_CONF),
            "port 443\nproto UDP\nmanagement 127.0.0.1 7505\n"
            "client-config-dir /etc/openvpn/server/ccd/\nccd-exclusive\n"
            "status /var/log/openvpn-status.log\nstatus-version 2\nduplicate-cn\n"
            "explicit-exit-notify\n");
  EXPECT_NE(panel_log().find("Updating server.conf on node edge with protocol UDP."),
            std::string::npos);
}

TEST_P(NodeRemoteRoutesTest, ServerConfPatchStopsAtAFailingThirdCommand) {
  node_->write(nodes::NODE_SERVER_CONF, "port 1194\nproto tcp\n");
  node_->fail_commands_containing("s/^proto ", 4, "sed: couldn't open temporary file");
  const core::Node node = add_node();
  RouteReply reply = send("GET", "/update_node_config/" + std::to_string(node.id), admin());
  EXPECT_EQ(reply.status, 500);
  // Plain words on the page; the command line and its exit status in the log.
  const std::string details = reply.json.value("details", "");
  EXPECT_EQ(details,
            "Failed to update server.conf on node: the command failed on the node. The panel log "
            "has the detail.");
  EXPECT_NE(panel_log().find("returned non-zero exit status 4."), std::string::npos);
  EXPECT_EQ(reply.json,
            nlohmann::json({{"success", false},
                            {"message", "Error updating node configuration: " + details},
                            {"details", details}}));
  EXPECT_EQ(reply.body.find(kPassword), std::string::npos);
  EXPECT_EQ(panel_log().find(kPassword), std::string::npos);
  EXPECT_EQ(node_->commands().size(), 3u);
  EXPECT_EQ(node_->read(nodes::NODE_SERVER_CONF), "port 443\nproto tcp\n");
  EXPECT_EQ(status_of(node.id), "online");
  EXPECT_NE(panel_log().find("Critical error during update_node_config for node edge: Failed"),
            std::string::npos);
}

TEST_P(NodeRemoteRoutesTest, CopyAndInstallationAnswerAtOnceAndRunUnderTheNodesLock) {
  root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
  std::filesystem::create_directories(root().path("/root/ovpnfiles"));
  root().write("/root/openvpn.sh", "#!/bin/bash\necho installed > /root/installed\n");
  const core::Node node = add_node();
  const std::string id = std::to_string(node.id);
  {
    // Another run on the node holds its lock: the route answers, the copy waits.
    std::lock_guard<std::recursive_mutex> busy(nodes::node_lock(node.id));
    RouteReply reply = send("GET", "/copy_config_to_node/" + id, admin());
    EXPECT_EQ(reply.json, started("Configuration copy started."));
    EXPECT_EQ(provision::node_work_in_flight(), 1);
    EXPECT_EQ(status_of(node.id), "online");
    EXPECT_TRUE(node_->calls().empty());
  }
  ASSERT_TRUE(status_becomes(node.id, "copying"));
  EXPECT_TRUE(
      node_->read(nodes::NODE_SERVER_CONF).value_or("").starts_with("port 443\nproto udp\n"));
  const std::vector<std::string> lines = standins_->lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "systemctl restart openvpn-server@server.service"), 1);

  RouteReply reply = send("GET", "/install_openvpn_on_node/" + id, admin());
  EXPECT_EQ(reply.json, started("OpenVPN installation started successfully on node."));
  ASSERT_TRUE(status_becomes(node.id, "installing"));
  EXPECT_EQ(node_->read("/root/installed"), "installed\n");
}

TARVO_ON_BOTH_ENGINES(NodeRemoteRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing
