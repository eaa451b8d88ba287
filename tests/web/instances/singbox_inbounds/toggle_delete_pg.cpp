// Switching sing-box inbounds on and off and deleting them, on both engines over loopback: the
// flag committed first, the main server's configuration and the nodes' agents (fakes) following
// it, the user reconcile after switching on; a deletion taking the inbound off its servers, then
// its rows, its tag in every place of the users' lists and the router's figures and mapping,
// and refused while a relay tunnel refers to the inbound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/router.hpp"
#include "singbox_inbound_api_fixture.hpp"
#include "support/routing_traffic_rows.hpp"

namespace tarvo::app {
namespace toggle_delete_pg {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using testing::RouteReply;

const json kDenied = {{"success", false}, {"message", "Permission denied"}};
const json kNotFound = {{"success", false}, {"message", "Inbound not found"}};

class SingboxInboundToggleDeleteTest : public testing::SingboxInboundApiTest {
 protected:
  RouteReply toggle(int64_t id) { return as_admin("POST", path_of(id, "/toggle")); }
  RouteReply remove(int64_t id) { return as_admin("DELETE", path_of(id)); }
  void singbox_user(const std::string& name, const std::string& allowed, int64_t node_id = 0) {
    user(name, std::nullopt, [&](core::User& u) {
      u.enable_singbox = true;
      u.singbox_uuid = "uuid-" + name;
      u.allowed_singbox_inbounds = allowed;
      u.allowed_nodes = std::to_string(node_id);
    });
  }
  // The stored permission list of a user.
  std::optional<std::string> allowed_of(const std::string& name) {
    return reload(name).allowed_singbox_inbounds;
  }
};

TEST_P(SingboxInboundToggleDeleteTest, ToggleFollowsTheFlagOnItsServers) {
  FakeAgent agent(agent_address(31), agent_done);
  int64_t n3 = node("n3", agent_address(31));
  core::SingboxInbound row = inbound("de1", 20100, {"main", node_key(n3), "node_abc", "node_99"});
  singbox_user("alice", R"(["de1"])", n3);

  RouteReply off = toggle(row.id);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(
      off.json,
      json({{"success", true}, {"message", "Inbound de1 deactivated"}, {"is_active", false}}));
  EXPECT_EQ(stored(row.id)->is_active, false);
  EXPECT_TRUE(local_entries("de1").empty());
  EXPECT_EQ(commands_of(agent),
            (std::vector<json>{{{"command", "singbox_inbound_remove"}, {"inbound_tag", "de1"}}}));

  RouteReply on = with_key("POST", public_path_of(row.id, "/toggle"), kMainKey);
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.json,
            json({{"success", true}, {"message", "Inbound de1 activated"}, {"is_active", true}}));
  EXPECT_EQ(stored(row.id)->is_active, true);
  std::vector<json> local = local_entries("de1");
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(local[0]["users"].size(), 1u);
  EXPECT_EQ(local[0]["users"][0]["name"], "alice");
  std::vector<json> sent = commands_of(agent);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["command"], "singbox_inbound_provision");
  EXPECT_EQ(sent[1]["inbound_definition"]["tag"], "de1");
  EXPECT_EQ(sent[1]["inbound_definition"]["users"], json::array());
  EXPECT_EQ(sent[2]["command"], "singbox_sync_inbound_users");
  EXPECT_EQ(sent[2]["users"].size(), 1u);
  EXPECT_EQ(servers_of(row.id).size(), 4u);
  EXPECT_EQ(allowed_of("alice"), R"(["de1"])");

  // A stored null counts as off; an inbound without servers only changes its flag.
  core::SingboxInbound idle = inbound("idle", 20101, {}, [](auto& r) { r.is_active.reset(); });
  standins_->clear_calls();
  EXPECT_EQ(toggle(idle.id).json["is_active"], true);
  EXPECT_EQ(stored(idle.id)->is_active, true);
  EXPECT_TRUE(lines_of("systemctl").empty());

  EXPECT_EQ(toggle(row.id + 100).json, kNotFound);
  EXPECT_EQ(toggle(row.id + 100).status, 404);
  for (int64_t id : {row.id, row.id + 100}) {
    RouteReply refused = with_key("POST", public_path_of(id, "/toggle"), seller_key());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, kDenied);
  }
  // Without a key the CSRF check answers first; a sub-admin's session is sent to the login page.
  EXPECT_EQ(with_key("POST", public_path_of(row.id, "/toggle"), "").status, 403);
  EXPECT_EQ(send("POST", path_of(row.id, "/toggle"), seller(1)).status, 302);
  EXPECT_EQ(stored(row.id)->is_active, true);
  EXPECT_EQ(commands_of(agent).size(), 3u);
}

// Switching on an inbound whose definition cannot be built: each node's attempt fails on its
// own (logged), and the reconcile still runs.
TEST_P(SingboxInboundToggleDeleteTest, SwitchingOnGoesOnPastANodeWhoseDefinitionFails) {
  FakeAgent first(agent_address(32), agent_done);
  FakeAgent second(agent_address(33), agent_done);
  int64_t n1 = node("first", agent_address(32));
  int64_t n2 = node("second", agent_address(33));
  core::SingboxInbound row = inbound("bad", 20110, {node_key(n1), node_key(n2)}, [](auto& r) {
    r.is_active = false;
    r.security = "reality";
    r.reality_dest = "example.com:https";
  });
  singbox_user("bob", R"(["bad"])", n2);
  RouteReply on = toggle(row.id);
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.json["message"], "Inbound bad activated");
  for (int64_t id : {n1, n2}) {
    EXPECT_NE(panel_log().find("sing-box provisioning failed for bad on " + node_key(id)),
              std::string::npos);
  }
  EXPECT_EQ(command_names(first), std::vector<std::string>{"singbox_sync_inbound_users"});
  EXPECT_EQ(command_names(second), std::vector<std::string>{"singbox_sync_inbound_users"});
}

TEST_P(SingboxInboundToggleDeleteTest, DeletionClearsServersListsAndRouterState) {
  FakeAgent agent(agent_address(34), agent_done);
  int64_t n1 = node("n1", agent_address(34));
  core::SingboxInbound row =
      inbound("t1", 20120, {"main", node_key(n1), "node_abc", "node_99"}, [](auto& r) {
        r.is_default = true;
        r.is_active = false;
      });
  core::SingboxInbound other = inbound("t2", 20121, {"main"});
  // Both inbounds in the main server's file.
  EXPECT_EQ(with_key("PUT", public_path_of(row.id), kMainKey, "{}").status, 200);
  EXPECT_EQ(with_key("PUT", public_path_of(other.id), kMainKey, "{}").status, 200);
  ASSERT_EQ(local_entries("t1").size(), 1u);
  size_t before = commands_of(agent).size();

  singbox_user("middle", R"(["a", "t1", "b"])");
  singbox_user("only", R"(["t1"])");
  singbox_user("twice", R"(["t1", "x", "t1"])");
  singbox_user("lacking", R"(["a",  "b"])");
  singbox_user("broken", R"(["t1")");
  singbox_user("empty", "");
  user("none");
  int64_t seller_id =
      sub_admin([](core::SubAdmin& s) { s.allowed_singbox_inbounds = R"(["t1"])"; });
  core::TunnelProfile profile;
  profile.name = "p";
  profile.address = "a.example";
  profile.allowed_singbox_inbounds = R"(["t1"])";
  const std::string key = "inbound:" + std::to_string(row.id);
  const std::string other_key = "inbound:" + std::to_string(other.id);
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::tunnel_profiles().insert(uow, profile);
    for (int64_t id : {row.id, other.id}) {
      core::RoutingMapping mapping;
      mapping.singbox_inbound_id = id;
      mapping.target = "direct";
      core::routing_mappings().insert(uow, mapping);
    }
    for (const std::string& source : {key, other_key}) {
      tarvo::testing::store_traffic_source_rows(uow, source);
    }
  }));

  RouteReply reply = remove(row.id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Inbound t1 deleted"}}));
  EXPECT_FALSE(stored(row.id));
  EXPECT_TRUE(servers_of(row.id).empty());
  EXPECT_TRUE(local_entries("t1").empty());
  EXPECT_EQ(local_entries("t2").size(), 1u);
  std::vector<json> sent = commands_of(agent);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back(), json({{"command", "singbox_inbound_remove"}, {"inbound_tag", "t1"}}));

  EXPECT_EQ(allowed_of("middle"), R"(["a", "b"])");
  EXPECT_EQ(allowed_of("only"), "[]");
  EXPECT_EQ(allowed_of("twice"), R"(["x"])");
  EXPECT_EQ(allowed_of("lacking"), R"(["a",  "b"])");  // not written
  EXPECT_EQ(allowed_of("broken"), R"(["t1")");
  EXPECT_EQ(allowed_of("empty"), "");
  EXPECT_EQ(allowed_of("none"), std::nullopt);
  {
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::sub_admins().get(uow, seller_id)->allowed_singbox_inbounds, R"(["t1"])");
    EXPECT_EQ(core::tunnel_profiles().get(uow, profile.id)->allowed_singbox_inbounds, R"(["t1"])");
    EXPECT_EQ(tarvo::testing::traffic_source_rows(uow, key), 0);
    EXPECT_EQ(tarvo::testing::traffic_source_rows(uow, other_key), 3);
    EXPECT_EQ(core::routing_mappings().count(uow), 1);
  }

  EXPECT_EQ(remove(row.id).json, kNotFound);
  EXPECT_EQ(remove(row.id).status, 404);
  for (int64_t id : {other.id, row.id}) {
    RouteReply refused = with_key("DELETE", public_path_of(id), seller_key());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json, kDenied);
  }
  EXPECT_EQ(send("DELETE", path_of(other.id), seller(1)).status, 302);
  RouteReply twin = with_key("DELETE", public_path_of(other.id), kMainKey);
  EXPECT_EQ(twin.json, json({{"success", true}, {"message", "Inbound t2 deleted"}}));
  EXPECT_FALSE(stored(other.id));
  EXPECT_TRUE(local_entries("t2").empty());
}

// An inbound a relay tunnel forwards to stays, on its servers and in the database.
TEST_P(SingboxInboundToggleDeleteTest, DeletionIsRefusedWhileARelayTunnelUsesTheInbound) {
  FakeAgent agent(agent_address(35), agent_done);
  int64_t n1 = node("n1", agent_address(35));
  core::SingboxInbound row = inbound("relayed", 20130, {node_key(n1)});
  core::RoutingRelayTunnel tunnel;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::RoutingRelay relay;
    relay.name = "r1";
    relay.host = "198.51.100.7";
    relay.ssh_password_enc = "token";
    core::routing_relays().insert(uow, relay);
    tunnel.relay_id = relay.id;
    tunnel.public_port = 443;
    tunnel.singbox_inbound_id = row.id;
    core::routing_relay_tunnels().insert(uow, tunnel);
  }));
  for (bool twin : {false, true}) {
    RouteReply refused =
        twin ? with_key("DELETE", public_path_of(row.id), kMainKey) : remove(row.id);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json,
              json({{"success", false}, {"message", "Inbound relayed is used by a relay tunnel"}}));
  }
  EXPECT_TRUE(stored(row.id));
  EXPECT_EQ(servers_of(row.id), std::vector<std::string>{node_key(n1)});
  EXPECT_EQ(agent.server.request_count(), 0u);

  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::routing_relay_tunnels().remove(uow, tunnel.id); }));
  EXPECT_EQ(remove(row.id).status, 200);
  EXPECT_EQ(command_names(agent), std::vector<std::string>{"singbox_inbound_remove"});
}

TARVO_ON_BOTH_ENGINES(SingboxInboundToggleDeleteTest);

}  // namespace
}  // namespace toggle_delete_pg
}  // namespace tarvo::app
