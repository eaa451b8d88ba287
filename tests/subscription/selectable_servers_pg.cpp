// The catalogue of server keys over the shared cluster, on both engines: its order and labels,
// the tunnel switches it reads and the ones it does not, offline nodes and the settings
// fallbacks.
#include "subscription/selectable_servers.hpp"

#include <gtest/gtest.h>

#include "server_lists_fixture.hpp"

namespace tarvo::subscription {
namespace {

class SelectableServersTest : public ServerListsTest {
 protected:
  Entries servers() {
    db::UnitOfWork uow(database());
    return get_all_selectable_servers(uow);
  }
  static Json key(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}};
  }
  void edit_profile(int64_t profile_id, const std::function<void(core::TunnelProfile&)>& change) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::TunnelProfile p = *core::tunnel_profiles().get(uow, profile_id);
      change(p);
      core::tunnel_profiles().update(uow, p);
    }));
  }
};

TEST_P(SelectableServersTest, WholeClusterInOrder) {
  const Entries expected = {
      key("main_config_0", "Tehran - Direct (Main)"),
      key("main_tunnel_" + id(CDN), "Tehran - Tunnel: CDN"),
      key("main_tunnel_" + id(HIDDEN), "Tehran - Tunnel: Hidden"),  // visible false
      key("main_tunnel_" + id(BLANK), "Tehran - Tunnel: Blank"),    // show_wg1 absent
      key("multi_server_0", "Multi-Config (High Availability)"),
      key("node_tunnel_" + id(front), "Node: Amsterdam - Tunnel: Front"),  // no direct entry
      key("node_config_" + id(fra), "Node: Frankfurt - Direct"),
      key("node_tunnel_" + id(edge), "Node: Frankfurt - Tunnel: Edge"),
      key("node_tunnel_" + id(secret), "Node: Frankfurt - Tunnel: Secret"),  // visible false
  };
  EXPECT_EQ(servers(), expected);
}

TEST_P(SelectableServersTest, SwitchesReadAndIgnored) {
  // A profile offered for sing-box alone is no selectable server, on the main server or a node.
  with_settings([](Json& s) {
    s.erase("mother_ovpn_name");
    s["multi_server_config"] = {{"enabled", false}};
    const Json off = {
        {"show_openvpn", false}, {"show_cisco", false}, {"show_l2tp", false}, {"show_wg1", false}};
    Json only_singbox = off;
    only_singbox.update({{"id", 1}, {"name", "Only SB"}, {"show_singbox", true}});
    Json nameless = off;  // left out before its name is read
    nameless["id"] = 2;
    s["tunnel_profiles"] =
        Json::array({only_singbox,
                     nameless,
                     {{"id", 3}, {"name", "Cisco"}, {"show_openvpn", 0}, {"show_cisco", 1}}});
  });
  edit_profile(edge, [](core::TunnelProfile& p) {
    p.show_openvpn = p.show_cisco = p.show_l2tp = p.show_wg1 = false;
  });
  edit_profile(secret,
               [](core::TunnelProfile& p) { p.show_openvpn = p.show_cisco = p.show_l2tp = false; });
  const Entries expected = {
      key("main_config_0", "main server - Direct (Main)"),
      key("main_tunnel_3", "main server - Tunnel: Cisco"),
      key("node_tunnel_" + id(front), "Node: Amsterdam - Tunnel: Front"),
      key("node_config_" + id(fra), "Node: Frankfurt - Direct"),
      key("node_tunnel_" + id(secret), "Node: Frankfurt - Tunnel: Secret"),
  };
  EXPECT_EQ(servers(), expected);
}

TEST_P(SelectableServersTest, EmptyAndBrokenSettings) {
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE node SET status = :s", {{"s", std::string("offline")}});
  }));
  with_settings([](Json& s) {
    s["show_mother_main_config"] = false;
    s.erase("tunnel_profiles");
    s.erase("multi_server_config");
  });
  EXPECT_EQ(servers(), Entries());
  // A listed profile without its id or name (a hand edit) is passed over, as is a list that is
  // no list: the rest is listed as without them.
  with_settings([](Json& s) { s["tunnel_profiles"] = Json::array(); });
  const Entries without = servers();
  with_settings([](Json& s) { s["tunnel_profiles"] = Json::array({{{"id", 1}}}); });
  EXPECT_EQ(servers(), without);
  with_settings([](Json& s) { s["tunnel_profiles"] = Json::array({{{"name", "No id"}}}); });
  EXPECT_EQ(servers(), without);
  with_settings([](Json& s) { s["tunnel_profiles"] = Json::object({{"id", 1}}); });
  EXPECT_EQ(servers(), without);
}

TARVO_ON_BOTH_ENGINES(SelectableServersTest);

}  // namespace
}  // namespace tarvo::subscription
