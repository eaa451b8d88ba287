#include "backup/restore/merge/servers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "seed_fixture.hpp"

namespace tarvo::backup {
namespace servers_pg {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

core::Node node(const std::string& ip) {
  core::Node row;
  row.name = "n-" + ip;
  row.ip_address = ip;
  row.ssh_password = "x";
  return row;
}
core::WireGuardInstance instance(const std::string& name, int port, const std::string& subnet) {
  core::WireGuardInstance row;
  row.name = name;
  row.port = port;
  row.subnet = subnet;
  return row;
}
core::PortProtocol port(int public_port, int management_port) {
  core::PortProtocol row;
  row.public_port = public_port;
  row.protocol = "udp";
  row.management_port = management_port;
  return row;
}
core::SingboxInbound inbound(const std::string& tag, int listen_port) {
  core::SingboxInbound row;
  row.tag = tag;
  row.type = "vless";
  row.listen_port = listen_port;
  return row;
}
core::TunnelProfile tunnel(std::optional<int> node_id, const std::string& name) {
  core::TunnelProfile row;
  row.server_type = node_id ? "node" : "main";
  row.node_id = node_id;
  row.name = name;
  row.address = name + ".example";
  return row;
}

TEST(RemapServerIdentifier, MainStaysNodesFollowTheNodeMap) {
  DetachedContext detached;
  MergeContext& ctx = detached.ctx;
  ctx.node_id_map = {{3, 10}, {7, 7}};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"main", "main"},          {"", ""},
      {"MAIN", "MAIN"},          {"main_2", "main_2"},
      {"nodes_3", "nodes_3"},    {"node_3", "node_10"},
      {"node_003", "node_10"},   {"node_ 3 ", "node_10"},
      {"node_+7", "node_7"},     {"node_4", std::nullopt},
      {"node_", std::nullopt},   {"node_x", std::nullopt},
      {"node_3x", std::nullopt},
  };
  for (const auto& [identifier, expected] : cases) {
    EXPECT_EQ(remap_server_identifier(ctx, identifier), expected) << identifier;
  }
}

class MergeServers : public SeededMergeTest {};

TEST_P(MergeServers, NodesKeepFreeIdsAndTakeNewOnesForTakenIds) {
  for (int64_t id : {1, 2, 3}) put(live(), core::nodes(), node("10.0.0." + std::to_string(id)), id);
  put(staging(), core::nodes(), node("10.0.1.2"), 2);
  put(staging(), core::nodes(), node("10.0.0.3"), 4);  // the live node 3
  put(staging(), core::nodes(), node("10.0.1.5"), 5);
  ctx().mode = "merge";
  merge_nodes(ctx());
  EXPECT_EQ(ctx().node_id_map, (IdMap{{2, 6}, {4, 3}, {5, 5}}));
  EXPECT_EQ(counter("node_added"), 2);
  EXPECT_EQ(counter("node_skipped"), 1);
  EXPECT_EQ(core::nodes().get(ctx().live, 6)->ip_address, "10.0.1.2");
  EXPECT_EQ(core::nodes().get(ctx().live, 5)->ip_address, "10.0.1.5");
}

TEST_P(MergeServers, SubAdminsLoseClashingPanelValuesNotTheirAccount) {
  core::SubAdmin alice = seeded_sub_admin("alice");
  alice.panel_port = 9001;
  alice.panel_path = "p1";
  put(live(), core::sub_admins(), alice, 1);
  alice.panel_port = 9500;
  put(staging(), core::sub_admins(), alice, 1);  // matches the live alice
  core::SubAdmin bob = seeded_sub_admin("bob");
  bob.panel_port = 9001;
  bob.panel_path = "p2";
  bob.subscription_port = 9100;
  put(staging(), core::sub_admins(), bob, 2);
  core::SubAdmin carol = seeded_sub_admin("carol");
  carol.subscription_port = 9100;  // taken by bob in the same step
  put(staging(), core::sub_admins(), carol, 3);
  ctx().mode = "merge";
  merge_sub_admins(ctx());
  EXPECT_EQ(ctx().sub_admin_id_map, (IdMap{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_THAT(ctx().sub_admin_restored_ids, ElementsAre(2, 3));
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("sub_admin bob: panel_port 9001 is already used on this panel, set to "
                          "empty",
                          "sub_admin carol: subscription_port 9100 is already used on this "
                          "panel, set to empty"));
  std::optional<core::SubAdmin> restored = core::sub_admins().get(ctx().live, 2);
  EXPECT_EQ(restored->panel_port, std::nullopt);
  EXPECT_EQ(restored->panel_path, "p2");
  EXPECT_EQ(restored->subscription_port, 9100);
  EXPECT_EQ(core::sub_admins().get(ctx().live, 3)->subscription_port, std::nullopt);
  EXPECT_EQ(core::sub_admins().get(ctx().live, 1)->panel_port, 9001);
}

TEST_P(MergeServers, WireGuardLinksFollowTheirInstanceAndNode) {
  const db::Table& links = core::wireguard_server_association_table();
  put(live(), core::nodes(), node("10.0.0.1"), 1);
  put(live(), core::wireguard_instances(), instance("wg2", 51821, "10.9.2.0/24"), 1);
  link(live(), links, 1, "main");
  put(staging(), core::nodes(), node("10.0.0.1"), 4);
  put(staging(), core::wireguard_instances(), instance("wg2", 51821, "10.9.2.0/24"), 1);
  put(staging(), core::wireguard_instances(), instance("wg3", 51821, "10.9.3.0/24"), 2);
  put(staging(), core::wireguard_instances(), instance("wg4", 51824, "10.9.4.0/24"), 3);
  link(staging(), links, 1, "main");    // present already
  link(staging(), links, 1, "node_4");  // the live node 1
  link(staging(), links, 2, "main");    // its instance was not restored
  link(staging(), links, 3, "node_9");  // no such node
  link(staging(), links, 3, "node_x");
  link(staging(), links, 3, "main");
  ctx().mode = "merge";
  merge_nodes(ctx());
  merge_wireguard_instances(ctx());
  merge_wireguard_server_links(ctx());
  EXPECT_EQ(ctx().wg_instance_id_map, (IdMap{{1, 1}, {3, 3}}));
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("wireguard_instance wg3 was not restored: its port 51821 is already "
                          "used on this panel"));
  EXPECT_EQ(live_links(links), (Links{{1, "main"}, {1, "node_1"}, {3, "main"}}));
  EXPECT_EQ(counter("wireguard_server_association_added"), 2);
  EXPECT_EQ(counter("wireguard_server_association_skipped"), 1);
  EXPECT_EQ(counter("wireguard_server_association_replaced"), 0);
}

TEST_P(MergeServers, TakenManagementPortsMoveToTheNextFreeOneWithTheirLinks) {
  const db::Table& links = core::port_server_association_table();
  put(live(), core::port_protocols(), port(1195, 7506), 1);
  put(live(), core::port_protocols(), port(1196, 7507), 2);
  put(staging(), core::port_protocols(), port(1197, 7506), 1);
  put(staging(), core::port_protocols(), port(1198, 7508), 2);  // 7508 goes to 1197 first
  link(staging(), links, 1, "main");
  link(staging(), links, 2, "main");
  ctx().mode = "merge";
  merge_port_protocols(ctx());
  merge_port_server_links(ctx());
  EXPECT_EQ(ctx().port_id_map, (IdMap{{1, 3}, {2, 4}}));
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("port_protocol 1197: management_port 7506 is already used on this "
                          "panel, set to 7508",
                          "port_protocol 1198: management_port 7508 is already used on this "
                          "panel, set to 7509"));
  EXPECT_EQ(core::port_protocols().get(ctx().live, 3)->management_port, 7508);
  EXPECT_EQ(core::port_protocols().get(ctx().live, 4)->management_port, 7509);
  EXPECT_EQ(live_links(links), (Links{{3, "main"}, {4, "main"}}));
  EXPECT_EQ(counter("port_protocol_added"), 2);
  EXPECT_EQ(counter("port_server_association_added"), 2);
}

TEST_P(MergeServers, ReplaceModeLeavesExactlyTheBackupsLinks) {
  const db::Table& links = core::port_server_association_table();
  put(live(), core::nodes(), node("10.0.0.1"), 1);
  put(live(), core::port_protocols(), port(1195, 7506), 1);
  put(live(), core::port_protocols(), port(1196, 7507), 2);
  link(live(), links, 1, "main");
  link(live(), links, 2, "main");  // a port the backup does not hold
  put(staging(), core::nodes(), node("10.0.0.1"), 4);
  put(staging(), core::port_protocols(), port(1195, 7506), 3);
  link(staging(), links, 3, "main");
  link(staging(), links, 3, "node_4");
  link(staging(), links, 3, "node_04");  // the same live pair again
  link(staging(), links, 3, "node_8");   // no such node
  ctx().mode = "replace";
  merge_nodes(ctx());
  merge_port_protocols(ctx());
  merge_port_server_links(ctx());
  EXPECT_EQ(live_links(links), (Links{{1, "main"}, {1, "node_1"}}));
  EXPECT_EQ(counter("port_server_association_replaced"), 3);
  EXPECT_EQ(counter("port_server_association_added"), 0);
  EXPECT_EQ(counter("port_server_association_skipped"), 0);
  EXPECT_EQ(counter("port_protocol_replaced"), 1);
}

// An empty link table of the backup empties the live one; an unreadable one leaves it alone.
TEST_P(MergeServers, ReplaceModeEmptiesALinkTableOnlyOnceTheBackupsWasRead) {
  const db::Table& wg_links = core::wireguard_server_association_table();
  const db::Table& inbound_links = core::singbox_server_association_table();
  put(live(), core::wireguard_instances(), instance("wg2", 51821, "10.9.2.0/24"), 1);
  link(live(), wg_links, 1, "main");
  put(live(), core::singbox_inbounds(), inbound("in-a", 443), 1);
  link(live(), inbound_links, 1, "main");
  on_staging("DROP TABLE singbox_server_association");
  ctx().mode = "replace";
  merge_wireguard_server_links(ctx());
  merge_singbox_server_links(ctx());
  EXPECT_THAT(live_links(wg_links), IsEmpty());
  EXPECT_EQ(live_links(inbound_links), (Links{{1, "main"}}));
  EXPECT_THAT(failed_labels(), ElementsAre("staging_singbox_assoc"));
  EXPECT_EQ(counter("singbox_server_association_replaced"), 0);
}

TEST_P(MergeServers, AnInboundOnATakenPortIsLeftOutWithItsLinks) {
  const db::Table& links = core::singbox_server_association_table();
  put(live(), core::singbox_inbounds(), inbound("in-a", 443), 1);
  put(staging(), core::singbox_inbounds(), inbound("in-a", 8443), 1);  // matched: no port check
  put(staging(), core::singbox_inbounds(), inbound("in-b", 443), 2);
  link(staging(), links, 1, "main");
  link(staging(), links, 2, "main");
  ctx().mode = "merge";
  merge_singbox_inbounds(ctx());
  merge_singbox_server_links(ctx());
  EXPECT_EQ(ctx().singbox_inbound_id_map, (IdMap{{1, 1}}));
  EXPECT_THAT(ctx().restore_warnings,
              ElementsAre("singbox_inbound in-b was not restored: its listen_port 443 is already "
                          "used on this panel"));
  EXPECT_EQ(counter("singbox_inbound_skipped"), 2);
  EXPECT_EQ(live_links(links), (Links{{1, "main"}}));
  EXPECT_EQ(counter("singbox_server_association_added"), 1);
}

TEST_P(MergeServers, DomainsOfAnUnrestoredOwnerComeBackWithoutOne) {
  allow_dangling("ssl_domain", "sub_admin_id");
  put(staging(), core::sub_admins(), seeded_sub_admin("bob"), 4);
  put(staging(), core::ssl_domains(), seeded_domain("bob.example", 4), 1);
  put(staging(), core::ssl_domains(), seeded_domain("gone.example", 9), 2);
  ctx().mode = "merge";
  merge_sub_admins(ctx());
  merge_ssl_domains(ctx());
  EXPECT_EQ(counter("ssl_domain_added"), 2);
  std::vector<core::SSLDomain> domains = core::ssl_domains().select(ctx().live, "ORDER BY id");
  ASSERT_EQ(domains.size(), 2u);
  EXPECT_EQ(domains[0].sub_admin_id, 4);
  EXPECT_EQ(domains[1].sub_admin_id, std::nullopt);
}

class MergeServerKeys : public SeededMergeTest {
 protected:
  void restores_live_server_keys(const std::string& mode) {
    allow_dangling("tunnel_profile", "node_id");
    put(live(), core::nodes(), node("10.0.0.1"), 1);
    put(live(), core::nodes(), node("10.0.0.2"), 2);
    put(live(), core::tunnel_profiles(), tunnel(std::nullopt, "hq"), 1);
    core::SubAdmin alice = seeded_sub_admin("alice");
    alice.allowed_servers = R"(["node_config_1"])";
    put(live(), core::sub_admins(), alice, 1);

    put(staging(), core::nodes(), node("10.0.0.2"), 1);                      // the live node 2
    put(staging(), core::nodes(), node("10.0.0.9"), 2);                      // added as 3
    put(staging(), core::tunnel_profiles(), tunnel(1, "office"), 1);         // added as 6
    put(staging(), core::tunnel_profiles(), tunnel(std::nullopt, "hq"), 2);  // the live 1
    put(staging(), core::tunnel_profiles(), tunnel(8, "lost"), 5);           // no node 8
    alice.allowed_servers = R"(["node_config_2"])";
    put(staging(), core::sub_admins(), alice, 1);  // matched: the live list stays
    core::SubAdmin bob = seeded_sub_admin("bob");
    bob.allowed_servers =
        R"(["main_config_0", "node_config_1", "node_config_02", "node_tunnel_1", "node_tunnel_5",)"
        R"( "node_config_7", "main_tunnel_2", "node_tunnel_1_2", 5, null, "multi_server_0",)"
        R"( "node_config_1"])";
    put(staging(), core::sub_admins(), bob, 2);
    core::SubAdmin carol = seeded_sub_admin("carol");
    carol.allowed_servers = R"([ "main_config_0" ,"multi_server_0"])";  // nothing to rewrite
    put(staging(), core::sub_admins(), carol, 3);
    core::SubAdmin dave = seeded_sub_admin("dave");
    dave.allowed_servers = "node_config_1";  // not JSON
    put(staging(), core::sub_admins(), dave, 4);
    core::SubAdmin erin = seeded_sub_admin("erin");
    erin.allowed_servers = R"(["node_config_7"])";
    put(staging(), core::sub_admins(), erin, 5);

    ctx().mode = mode;
    merge_sub_admins(ctx());
    merge_nodes(ctx());
    merge_tunnel_profiles(ctx());
    remap_restored_sub_admin_servers(ctx());
    EXPECT_EQ(ctx().node_id_map, (IdMap{{1, 2}, {2, 3}}));
    EXPECT_EQ(ctx().tunnel_id_map, (IdMap{{1, 6}, {2, 1}}));
    EXPECT_EQ(counter("tunnel_profile_added"), 1);
    EXPECT_EQ(counter("tunnel_profile_skipped"), 2);
    EXPECT_EQ(core::tunnel_profiles().get(ctx().live, 6)->node_id, 2);
    auto servers_of = [&](const std::string& name) {
      return core::sub_admins()
          .first(ctx().live, "WHERE username = :u", {{"u", name}})
          ->allowed_servers.value_or("?");
    };
    EXPECT_EQ(servers_of("alice"), R"(["node_config_1"])");
    EXPECT_EQ(servers_of("bob"),
              R"(["main_config_0", "node_config_2", "node_config_3", "node_tunnel_6", )"
              R"("main_tunnel_2", "node_tunnel_1_2", 5, null, "multi_server_0", "node_config_2"])");
    EXPECT_EQ(servers_of("carol"), R"([ "main_config_0" ,"multi_server_0"])");
    EXPECT_EQ(servers_of("dave"), "node_config_1");
    EXPECT_EQ(servers_of("erin"), "[]");
  }
};

TEST_P(MergeServerKeys, RestoredSubAdminsGetTheLiveServerKeys) {
  restores_live_server_keys("merge");
}

// Also without live users: the panel may hold nodes added before the restore.
TEST_P(MergeServerKeys, InInsertModeToo) {
  restores_live_server_keys("insert");
}

TARVO_ON_MERGE_ENGINE_PAIRS(MergeServers);
TARVO_ON_MERGE_ENGINE_PAIRS(MergeServerKeys);

}  // namespace
}  // namespace servers_pg
}  // namespace tarvo::backup
