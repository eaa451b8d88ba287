// Relay tunnels through the router page's endpoints, on both engines over loopback: the
// addition with its refusals, the panel side and the relay side (the sshpass stand-in) and what
// each failure leaves, concurrent additions under the bridge-port lock, the deletion, and the
// reachability test against a loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "routing_relay_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

// A TCP listener on address:port (accepting nothing) while it lives.
class Listener {
 public:
  Listener(const std::string& address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
          ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class RoutingRelayTunnelsTest : public testing::RoutingRelayRouteTest {
 protected:
  void SetUp() override {
    RoutingRelayRouteTest::SetUp();
    if (IsSkipped()) return;
    host_ = engine() == db::Engine::sqlite ? "127.1.5.10" : "127.1.5.20";
    relay_ = relay("edge", kPassword, host_);
    inbound_ = inbound("vless-in");
  }
  RouteReply add(int64_t relay_id, int64_t inbound_id, const std::string& port) {
    return post("/api/routing/relay-tunnels/add",
                {{"relay_id", std::to_string(relay_id)},
                 {"singbox_inbound_id", std::to_string(inbound_id)},
                 {"public_port", port}});
  }
  static json refusal(const std::string& message) {
    return {{"success", false}, {"message", message}};
  }
  std::string host_;
  int64_t relay_ = 0, inbound_ = 0;
};

TEST_P(RoutingRelayTunnelsTest, AddRefusesMissingFieldsAndUnknownRows) {
  const std::string relay = std::to_string(relay_), in = std::to_string(inbound_);
  struct Case {
    const char* name;
    Fields form;
    const char* message;
  };
  const char* required = "Relay, inbound and public port are required.";
  const Case cases[] = {
      {"nothing", {}, required},
      {"port 0", {{"relay_id", relay}, {"singbox_inbound_id", in}, {"public_port", "0"}}, required},
      {"port a fraction",
       {{"relay_id", relay}, {"singbox_inbound_id", in}, {"public_port", "44.3"}},
       required},
      {"relay letters",
       {{"relay_id", "x"}, {"singbox_inbound_id", in}, {"public_port", "443"}},
       required},
      {"unknown relay",
       {{"relay_id", "999"}, {"singbox_inbound_id", in}, {"public_port", "443"}},
       "Relay not found."},
      {"unknown inbound",
       {{"relay_id", " " + relay + " "}, {"singbox_inbound_id", "999"}, {"public_port", "443"}},
       "Inbound not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = post("/api/routing/relay-tunnels/add", c.form);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, refusal(c.message));
  }
  EXPECT_TRUE(tunnels().empty());
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayTunnelsTest, AddBuildsBothSidesAndRefusesAPublicPortTwiceOnOneRelay) {
  RouteReply added = add(relay_, inbound_, " 443 ");
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.json, json({{"success", true}, {"message", "Tunnel deployed and active."}}));
  ASSERT_EQ(tunnels().size(), 1u);
  const core::RoutingRelayTunnel row = tunnels()[0];
  EXPECT_EQ(row.public_port, 443);
  ASSERT_TRUE(row.bridge_port.has_value());
  EXPECT_GE(*row.bridge_port, 28000);
  EXPECT_EQ(row.status, "active");
  EXPECT_FALSE(row.last_log.value_or("").empty());
  EXPECT_EQ(row.last_checked, timeutil::now_local());
  EXPECT_EQ(relay_row(relay_)->status, "active");
  const std::string bridge = std::to_string(*row.bridge_port);
  EXPECT_NE(
      root().read("/etc/tarvo-relay/haproxy.cfg").find("bind 0.0.0.0:" + bridge + " accept-proxy"),
      std::string::npos);
  EXPECT_NE(remote_->read("/etc/tarvo-relay/haproxy.cfg").value_or("").find(":" + bridge),
            std::string::npos);

  EXPECT_EQ(add(relay_, inbound_, "443").json,
            refusal("This relay already has a tunnel on public port 443."));
  const int64_t other = relay("other", kPassword, host_);
  EXPECT_TRUE(add(other, inbound_, "443").json["success"].get<bool>());
  ASSERT_EQ(tunnels().size(), 2u);
  EXPECT_NE(tunnels()[1].bridge_port, row.bridge_port);
}

TEST_P(RoutingRelayTunnelsTest, EveryBridgePortTakenIsRefusedWithNothingStored) {
  std::vector<core::RoutingRelayTunnel> rows;
  for (int port = 28000; port <= 65535; ++port) {
    core::RoutingRelayTunnel row;
    row.relay_id = relay_;
    row.singbox_inbound_id = inbound_;
    row.public_port = port;
    row.bridge_port = port;
    rows.push_back(row);
  }
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::routing_relay_tunnels().bulk_insert(uow, rows); }));
  EXPECT_EQ(add(relay_, inbound_, "443").json, refusal("No free bridge port available."));
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::routing_relay_tunnels().count(uow), int64_t{65535 - 28000 + 1});
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayTunnelsTest, APanelSideFailureKeepsTheTunnelAsErrorAndLeavesTheRelayAlone) {
  standins_->reply_to("systemctl", {"restart"}, {1});
  const std::string message =
      "Panel-side apply failed: Failed to (re)start the relay haproxy service.";
  EXPECT_EQ(add(relay_, inbound_, "443").json, refusal(message));
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].status, "error");
  EXPECT_EQ(tunnels()[0].last_log, message);
  EXPECT_FALSE(tunnels()[0].last_checked.has_value());
  EXPECT_EQ(relay_row(relay_)->status, "unknown");
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayTunnelsTest, ARelaySideFailureMarksTunnelAndRelay) {
  const int64_t locked = relay("locked", "not the password", host_);
  const std::string message =
      "Relay-side deploy failed: remote command failed (exit 5): Permission denied, please try "
      "again.";
  EXPECT_EQ(add(locked, inbound_, "443").json, refusal(message));
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].status, "error");
  EXPECT_EQ(tunnels()[0].last_log, message);
  EXPECT_EQ(tunnels()[0].last_checked, timeutil::now_local());
  EXPECT_EQ(relay_row(locked)->status, "error");
}

TEST_P(RoutingRelayTunnelsTest, ConcurrentAdditionsNeverShareABridgePortNorFailOnTheDuplicate) {
  std::vector<std::future<RouteReply>> replies;
  for (const char* port : {"1001", "1002", "1003", "1004", "2000", "2000"}) {
    replies.push_back(
        std::async(std::launch::async, [this, port] { return add(relay_, inbound_, port); }));
  }
  std::multiset<std::string> messages;
  for (auto& reply : replies) {
    RouteReply r = reply.get();
    EXPECT_EQ(r.status, 200) << r.body;
    messages.insert(r.json.value("message", ""));
  }
  EXPECT_EQ(messages.count("Tunnel deployed and active."), 5u);
  EXPECT_EQ(messages.count("This relay already has a tunnel on public port 2000."), 1u);
  std::set<int> bridges;
  for (const core::RoutingRelayTunnel& t : tunnels()) bridges.insert(t.bridge_port.value_or(0));
  EXPECT_EQ(bridges.size(), 5u);
  EXPECT_EQ(tunnels().size(), 5u);
}

TEST_P(RoutingRelayTunnelsTest, DeleteForgetsTheTunnelAndResetsARelayLeftWithoutOne) {
  EXPECT_EQ(post("/api/routing/relay-tunnels/999/delete").status, 404);
  EXPECT_EQ(post("/api/routing/relay-tunnels/999/delete").json, refusal("Tunnel not found."));

  const int64_t first = tunnel(relay_, inbound_, 443, 28000);
  const int64_t second = tunnel(relay_, inbound_, 8443, 28001);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE routing_relay SET status = 'active' WHERE id = :id", {{"id", relay_}});
  }));
  RouteReply reply = post("/api/routing/relay-tunnels/" + std::to_string(first) + "/delete");
  EXPECT_EQ(reply.body, "{\"success\":true}\n");
  EXPECT_EQ(relay_row(relay_)->status, "active");
  const std::string config = root().read("/etc/tarvo-relay/haproxy.cfg");
  EXPECT_EQ(config.find("relay_tunnel_" + std::to_string(first)), std::string::npos);
  EXPECT_NE(config.find("relay_tunnel_" + std::to_string(second)), std::string::npos);

  // The last one: the relay forwards nothing any more.
  EXPECT_TRUE(post("/api/routing/relay-tunnels/" + std::to_string(second) + "/delete")
                  .json["success"]
                  .get<bool>());
  EXPECT_TRUE(tunnels().empty());
  EXPECT_EQ(relay_row(relay_)->status, "unknown");
  EXPECT_EQ(relay_calls(), 0u);
}

TEST_P(RoutingRelayTunnelsTest, TestReachesThePublicPortOnTheRelay) {
  EXPECT_EQ(post("/api/routing/relay-tunnels/999/test").status, 404);
  EXPECT_EQ(post("/api/routing/relay-tunnels/999/test").json, refusal("Tunnel not found."));

  const int64_t open = tunnel(relay_, inbound_, 40443, 28000, "error");
  const int64_t closed = tunnel(relay_, inbound_, 40444, 28001, "active");
  Listener listener(host_, 40443);
  ASSERT_TRUE(listener.ok());

  RouteReply reachable = post("/api/routing/relay-tunnels/" + std::to_string(open) + "/test");
  EXPECT_EQ(reachable.json, json({{"success", true}, {"message", "Public port is reachable."}}));
  EXPECT_EQ(tunnel_row(open)->last_checked, timeutil::now_local());
  EXPECT_EQ(tunnel_row(open)->status, "error");  // a test changes no status

  RouteReply refused = post("/api/routing/relay-tunnels/" + std::to_string(closed) + "/test");
  EXPECT_EQ(refused.status, 200);
  EXPECT_FALSE(refused.json["success"].get<bool>());
  // In plain words; the socket's errno is the log's.
  EXPECT_EQ(refused.json["message"],
            "Not reachable: nothing answered on public port 40444 of the relay. Check that the "
            "relay is running and that its firewall lets the port in, then test again.");
  EXPECT_EQ(tunnel_row(closed)->last_checked, timeutil::now_local());
  EXPECT_EQ(tunnel_row(closed)->status, "active");
}

TARVO_ON_BOTH_ENGINES(RoutingRelayTunnelsTest);

}  // namespace
}  // namespace tarvo::app
