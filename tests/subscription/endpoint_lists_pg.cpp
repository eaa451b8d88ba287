// The WireGuard and sing-box endpoint lists of one user over the shared cluster, on both
// engines: entries compared whole, the shared selection rules (order, owner permissions,
// visibility, online and allowed nodes) and each list's own switch, titles and ports.
#include <gtest/gtest.h>

#include "server_lists_fixture.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/server_host.hpp"
#include "subscription/singbox_list.hpp"
#include "subscription/wireguard_lists.hpp"
#include "support/output.hpp"

namespace tarvo::subscription {
namespace {

Json entry(const std::string& name, const std::string& address, const std::string& type,
           Json endpoint_id) {
  Json e = {{"name", name},
            {"address", address},
            {"server_type", type},
            {"endpoint_id", std::move(endpoint_id)},
            {"is_tunnel", type.ends_with("_tunnel")}};
  if (type == "main") e["is_main"] = true;
  return e;
}

class EndpointListsTest : public ServerListsTest {
 protected:
  Entries wg1(int64_t user_id) {
    return list(user_id, [](db::UnitOfWork& uow, const core::User& u) {
      return get_wg1_server_list(uow, u, PROBE);
    });
  }
  Entries wg(int64_t user_id, const std::string& instance) {
    return list(user_id, [&](db::UnitOfWork& uow, const core::User& u) {
      return get_wg_instance_server_list(uow, u, instance, PROBE);
    });
  }
  Entries singbox(int64_t user_id, const std::string& tag) {
    return list(user_id, [&](db::UnitOfWork& uow, const core::User& u) {
      return get_singbox_inbound_server_list(uow, u, tag, PROBE);
    });
  }
};

TEST_P(EndpointListsTest, Wg1ListTitlesPortsAndVisibility) {
  // The blank tunnel address and the show_wg1 switch drop Blank and Off; the hidden profiles
  // are left out for the main admin's user only.
  Entries common_head = {
      entry("WG Main", "vpn.example.com:51830", "main", "main"),
      entry("WG Main - CDN", "cdn.example.com:51830", "main_tunnel", std::to_string(CDN)),
  };
  Entries alice_list = common_head;
  alice_list.push_back(
      entry("AMS WG - Front", "front.example.com:51999", "node_tunnel", id(front)));
  alice_list.push_back(entry("Frankfurt", "192.0.2.11:51830", "node", id(fra)));
  alice_list.push_back(
      entry("Frankfurt - Edge", "edge.example.com:51830", "node_tunnel", id(edge)));
  EXPECT_EQ(wg1(alice), alice_list);

  Entries dave_list = {
      entry("WG Main", "vpn.example.com:51830", "main", "main"),
      entry("WG Main - CDN", "cdn.example.com:51830", "main_tunnel", std::to_string(CDN)),
      entry("WG Main - Hidden", "hidden.example.com:8443", "main_tunnel", std::to_string(HIDDEN)),
      entry("AMS WG - Front", "front.example.com:51999", "node_tunnel", id(front)),
      entry("Frankfurt", "192.0.2.11:51830", "node", id(fra)),
      entry("Frankfurt - Edge", "edge.example.com:51830", "node_tunnel", id(edge)),
      entry("Frankfurt - Secret", "secret.example.com:9000", "node_tunnel", id(secret)),
  };
  EXPECT_EQ(wg1(dave), dave_list);

  EXPECT_EQ(wg1(bob),
            (Entries{
                entry("WG Main", "vpn.example.com:51830", "main", "main"),
                entry("WG Main - Hidden", "hidden.example.com:8443", "main_tunnel",
                      std::to_string(HIDDEN)),
                entry("Frankfurt", "192.0.2.11:51830", "node", id(fra)),
                entry("Frankfurt - Secret", "secret.example.com:9000", "node_tunnel", id(secret)),
            }));
  EXPECT_EQ(wg1(carol), Entries{});
  EXPECT_EQ(wg(alice, "wg1"), alice_list);
}

TEST_P(EndpointListsTest, InstanceListFollowsTheAllowListAndTheInstancePort) {
  // Off is offered for wg2 although its show_wg1 is off; Front names "WG2", not "wg2".
  EXPECT_EQ(wg(alice, "wg2"),
            (Entries{
                entry("Tehran", "vpn.example.com:51900", "main", "main"),
                entry("Tehran - CDN", "cdn.example.com:51900", "main_tunnel", CDN),
                entry("Tehran - Off", "off.example.com:51900", "main_tunnel", OFF),
                entry("Frankfurt", "192.0.2.11:51900", "node", id(fra)),
                entry("Frankfurt - Edge", "edge.example.com:51900", "node_tunnel", id(edge)),
            }));
  EXPECT_EQ(wg(dave, "wg2")[2],
            entry("Tehran - Hidden", "hidden.example.com:8443", "main_tunnel", HIDDEN));
  EXPECT_EQ(wg(dave, "wg2").back(),
            entry("Frankfurt - Secret", "secret.example.com:9000", "node_tunnel", id(secret)));
  EXPECT_EQ(wg(alice, "wg3"), Entries{});
  EXPECT_EQ(wg(alice, "wg9"), Entries{});
  EXPECT_EQ(wg(carol, "wg2"), Entries{});
}

// Mend: the instance list used to join a tunnel's address and the instance port as they stood
// (" off.example.com :51900", "hidden.example.com:8443:51900", a blank address ":51900").
TEST_P(EndpointListsTest, InstanceListTrimsTunnelAddressesAndKeepsOwnPorts) {
  Entries list = wg(dave, "wg2");
  std::vector<std::string> addresses;
  for (const Json& e : list) addresses.push_back(e["address"]);
  EXPECT_EQ(addresses, (std::vector<std::string>{"vpn.example.com:51900", "cdn.example.com:51900",
                                                 "hidden.example.com:8443", "off.example.com:51900",
                                                 "192.0.2.11:51900", "edge.example.com:51900",
                                                 "secret.example.com:9000"}));
}

TEST_P(EndpointListsTest, SingboxListNeedsHostingServers) {
  // Amsterdam does not host the inbound: its tunnel Front is left out with it.
  EXPECT_EQ(singbox(alice, "vless-in"),
            (Entries{
                entry("VLESS", "vpn.example.com:2053", "main", "main"),
                entry("Tehran - CDN", "cdn.example.com:2053", "main_tunnel", CDN),
                entry("Frankfurt", "192.0.2.11:2053", "node", id(fra)),
                entry("Frankfurt - Edge", "edge.example.com:2053", "node_tunnel", id(edge)),
            }));
  EXPECT_EQ(singbox(bob, "vless-in"), (Entries{
                                          entry("VLESS", "vpn.example.com:2053", "main", "main"),
                                          entry("Frankfurt", "192.0.2.11:2053", "node", id(fra)),
                                      }));
  EXPECT_EQ(singbox(carol, "vless-in"), Entries{});
  EXPECT_EQ(singbox(alice, "missing"), Entries{});

  // Hosted on nodes only: no main entry, the main-server tunnels that list it stay.
  {
    db::UnitOfWork uow(database());
    core::singbox_servers().remove_server(uow, "main");
    uow.commit();
  }
  Entries nodes_only = singbox(alice, "vless-in");
  ASSERT_FALSE(nodes_only.empty());
  EXPECT_EQ(nodes_only.front(), entry("Tehran - CDN", "cdn.example.com:2053", "main_tunnel", CDN));
}

TEST_P(EndpointListsTest, SharedRulesOfEveryList) {
  // show_mother_main_config off hides only the direct entry; no listed node hides the nodes.
  with_settings([](Json& s) { s["show_mother_main_config"] = false; });
  EXPECT_EQ(wg1(alice).front(),
            entry("WG Main - CDN", "cdn.example.com:51830", "main_tunnel", std::to_string(CDN)));
  {
    db::UnitOfWork uow(database());
    core::User u = row(alice);
    u.allowed_nodes = "";
    core::users().update(uow, u);
    uow.commit();
  }
  EXPECT_EQ(wg1(alice), (Entries{entry("WG Main - CDN", "cdn.example.com:51830", "main_tunnel",
                                       std::to_string(CDN))}));

  // Only the main server's key: the direct entry alone; an empty stored list: nothing.
  set_allowed_servers(dave, R"(["main_config_0"])");
  EXPECT_EQ(singbox(dave, "vless-in"), Entries{});  // its direct entry is hidden by the setting
  with_settings([](Json&) {});
  EXPECT_EQ(singbox(dave, "vless-in"),
            (Entries{entry("VLESS", "vpn.example.com:2053", "main", "main")}));
  set_allowed_servers(dave, "[]");
  EXPECT_EQ(wg1(dave), Entries{});
  set_allowed_servers(dave, "");
  EXPECT_EQ(wg1(dave).size(), 7u);
}

// Mend: a stored list that decodes to something other than a list, and members that are not
// texts, used to open keys (an object's members) or fail the call (a number or a boolean).
TEST_P(EndpointListsTest, OnlyTextMembersOfStoredListsCount) {
  set_allowed_servers(dave, R"({"main_config_0": 1})");
  EXPECT_EQ(wg1(dave), Entries{});
  set_allowed_servers(dave, R"(["main_config_0", 5, null, ["node_config_1"]])");
  EXPECT_EQ(wg1(dave), (Entries{entry("WG Main", "vpn.example.com:51830", "main", "main")}));

  with_settings([](Json& s) {
    s["tunnel_profiles"][0]["allowed_wg_instances"] = "5";
    s["tunnel_profiles"][0]["allowed_singbox_inbounds"] = R"({"vless-in": true})";
    s["tunnel_profiles"][2]["allowed_wg_instances"] = R"([7, "wg2"])";
  });
  Entries wg2 = wg(alice, "wg2");
  ASSERT_EQ(wg2.size(), 4u);
  EXPECT_EQ(wg2[1]["name"], "Tehran - Off");
  EXPECT_EQ(singbox(alice, "vless-in")[1]["name"], "Frankfurt");
  EXPECT_FALSE(tunnel_profile_allows_singbox_inbound(Json("true"), "vless-in"));
  EXPECT_FALSE(tunnel_profile_allows_wg_instance(std::optional<std::string>("[]"), "wg2"));
}

TEST_P(EndpointListsTest, MainHostFallsBackToTheOutboundAddress) {
  root().write("/etc/openvpn/server/client-common.txt", "client\n");
  EXPECT_EQ(wg1(alice).front()["address"], "127.0.0.1:51830");
  EXPECT_EQ(get_current_server_ip(PROBE), "127.0.0.1");
  std::string out;
  EXPECT_EQ(testing::printed([&] { out = get_current_server_ip("not-an-address"); }),
            "Error detecting server IP: not an IPv4 address: not-an-address\n");
  EXPECT_EQ(out, "127.0.0.1");
}

// The names of a list's node entries: "<name>" or "<name> | <node_name>".
std::vector<std::string> node_names(const Entries& entries) {
  std::vector<std::string> out;
  for (const Json& e : entries) {
    const std::string type = e.value("server_type", std::string());
    if (!type.starts_with("node")) continue;
    std::string name = e.at("name").get<std::string>();
    if (e.contains("node_name")) name += " | " + e.at("node_name").get<std::string>();
    out.push_back(name);
  }
  return out;
}

TEST_P(EndpointListsTest, NodesAreNamedForWhomTheListIs) {
  // Amsterdam has both display names (AMS VPN, AMS WG); Frankfurt gets an OpenVPN one only,
  // which its users then see in the WireGuard lists too. The stored names (the REST API's) stay.
  {
    db::UnitOfWork uow(database());
    core::Node node = *core::nodes().get(uow, fra);
    node.openvpn_display_name = "FRA VPN";
    core::nodes().update(uow, node);
    uow.commit();
  }
  const auto lists = [&](NodeNames names) {
    return std::vector<std::vector<std::string>>{
        node_names(list(alice,
                        [&](db::UnitOfWork& uow, const core::User& u) {
                          return get_wg1_server_list(uow, u, PROBE, names);
                        })),
        node_names(list(alice,
                        [&](db::UnitOfWork& uow, const core::User& u) {
                          return get_l2tp_server_list(EndpointWalk(uow, u, names), PROBE);
                        })),
        node_names(list(alice, [&](db::UnitOfWork& uow, const core::User& u) {
          return get_wg_instance_server_list(uow, u, "wg2", PROBE, names);
        }))};
  };
  using Names = std::vector<std::vector<std::string>>;
  EXPECT_EQ(lists(NodeNames::stored), (Names{{"AMS WG - Front", "Frankfurt", "Frankfurt - Edge"},
                                             {"Frankfurt", "Frankfurt - Edge"},
                                             {"Frankfurt", "Frankfurt - Edge"}}));
  EXPECT_EQ(lists(NodeNames::users), (Names{{"AMS WG - Front", "FRA VPN", "FRA VPN - Edge"},
                                            {"FRA VPN", "FRA VPN - Edge"},
                                            {"FRA VPN", "FRA VPN - Edge"}}));
  EXPECT_EQ(lists(NodeNames::admin),
            (Names{{"AMS WG - Front | Amsterdam - Front", "FRA VPN | Frankfurt",
                    "FRA VPN - Edge | Frankfurt - Edge"},
                   {"FRA VPN | Frankfurt", "FRA VPN - Edge | Frankfurt - Edge"},
                   {"FRA VPN | Frankfurt", "FRA VPN - Edge | Frankfurt - Edge"}}));
}

TARVO_ON_BOTH_ENGINES(EndpointListsTest);

}  // namespace
}  // namespace tarvo::subscription
