#pragma once
// The node traffic tests over a throw-away node host (real sshd, ssh, sshpass and bash; the real
// agent): the node added online with its secret and agent, the panel's traffic ticks, and what
// they counted; NodeTrafficTest with the stand-in of the node's OpenVPN console.
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "node_openvpn_daemon.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "support/eventually.hpp"
#include "support/node_host.hpp"
#include "support/user_route_fixture.hpp"
#include "users/traffic/counted_ends.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {

class NodeHostTrafficTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);  // the real one reaches the node
    }
    return names;
  }
  void before_start() override {
    // No end counted or reset noted by an earlier case stands for this one's sessions.
    traffic::forget_counted_ends();
    tarvo::testing::stage_agent_program(root(), TARVO_AGENT_PROGRAM);
    // As the panel's start does.
    nodes::install_agent_signing(database());
  }
  void before_stop() override { nodes::clear_agent_signing(); }

  // The node, online, with its secret and agent in place.
  core::Node add_node() {
    core::Node n;
    n.name = "edge";
    n.ip_address = host_.address();
    n.ssh_password = host_.password();
    n.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
    nodes::ensure_agent_secret(database(), n);
    EXPECT_TRUE(openvpn::setup_openvpn_status_service_on_node(n)) << panel_log();
    return n;
  }
  void tick() { traffic::update_traffic_and_status(database(), client_); }
  tarvo::testing::Figures counted(const std::string& name) {
    core::User row = reload(name);
    return {row.upload_bytes.value_or(0), row.download_bytes.value_or(0)};
  }
  // Ticks until the node's session of `name` has counted something: the agent just started
  // answers in a moment (the clock stands, so a failed fetch is forgotten by hand).
  void tick_until_counted(const std::string& name) {
    ASSERT_TRUE(tarvo::testing::eventually(
        [&] {
          nodes::clear_node_failure_cache();
          tick();
          return counted(name).received > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << panel_log() << host_.agent_log();
  }

  // The node's records of ended sessions that are still there.
  size_t node_records() const {
    std::error_code ec;
    std::filesystem::directory_iterator entries(host_.upper_dir() + "/var/lib/tarvo/session-ends",
                                                ec);
    return ec ? 0 : static_cast<size_t>(std::distance(entries, {}));
  }

  tarvo::testing::NodeHost host_;
};

class NodeTrafficTest : public NodeHostTrafficTest {
 protected:
  tarvo::testing::NodeDaemon daemon_{host_};
};

}  // namespace tarvo::app
