// The OpenVPN download groups and the OpenVPN, L2TP and Cisco server lists of one user over the
// shared cluster, on both engines: whole groups and entries, each list's tunnel switch, port rule
// and early exit.
#include <gtest/gtest.h>

#include "server_lists_fixture.hpp"
#include "subscription/openvpn_download_groups.hpp"
#include "subscription/protocol_server_lists.hpp"

namespace tarvo::subscription {
namespace {

class OpenvpnListsTest : public ServerListsTest {
 protected:
  Entries groups(int64_t user_id) {
    return list(user_id, [](db::UnitOfWork& uow, const core::User& u) {
      return get_filtered_download_groups(uow, u);
    });
  }
  Entries openvpn(int64_t user_id) {
    return list(user_id, [](db::UnitOfWork& uow, const core::User& u) {
      return get_openvpn_server_list(uow, u, PROBE);
    });
  }
  Entries l2tp(int64_t user_id) {
    return list(user_id, [](db::UnitOfWork& uow, const core::User& u) {
      return get_l2tp_server_list(uow, u, PROBE);
    });
  }
  Entries cisco(int64_t user_id) {
    return list(user_id, [](db::UnitOfWork& uow, const core::User& u) {
      return get_cisco_server_list(uow, u, PROBE);
    });
  }
  Json extra(int64_t port_id, int port, const std::string& protocol, Json display_name) {
    return {{"port_id", port_id},
            {"port", port},
            {"protocol", protocol},
            {"display_name", std::move(display_name)}};
  }
  static Json tunnel(const std::string& type, int64_t profile_id, const std::string& name) {
    Json e = {{"type", type}, {"id", profile_id}, {"name", name}};
    if (type == "main_tunnel") e["zip_url"] = "";
    return e;
  }
  static Json direct(const std::string& type, int64_t server_id, const std::string& name) {
    return {{"type", type}, {"id", server_id}, {"name", name}};
  }
  static Json group(const std::string& title, Json endpoints, Json ports) {
    return {{"server_title", title}, {"endpoints", endpoints}, {"ports", ports}};
  }
  const Json main_default = {
      {"port", "1197"}, {"protocol", "tcp"}, {"display_name", "Main UDP"}, {"is_default", true}};
  const Json fra_default = {{"port", "1195"}, {"protocol", "tcp"}, {"is_default", true}};
  const Json ams_default = {
      {"port", "1194"}, {"protocol", "udp"}, {"display_name", "AMS VPN"}, {"is_default", true}};
};

TEST_P(OpenvpnListsTest, DownloadGroupsPerServer) {
  Json cdn = tunnel("main_tunnel", CDN, "CDN");
  cdn["ports"] = Json::array({main_default});
  Json edge_endpoint = tunnel("node_tunnel", edge, "Edge");
  edge_endpoint["ports"] = Json::array({fra_default, extra(extra_udp, 1196, "udp", "Extra UDP")});
  Json multi = group("High Availability Config",
                     Json::array({direct("multi_server", 0, "Multi Server")}), Json::array());
  EXPECT_EQ(
      Json(groups(alice)),
      Json::array({
          multi,
          group("Tehran", Json::array({direct("main_config", 0, "Tehran"), cdn}),
                Json::array({main_default, extra(extra_udp, 1196, "udp", "Extra UDP")})),
          group("AMS VPN", Json::array({tunnel("node_tunnel", front, "Front")}),
                Json::array({ams_default, extra(extra_tcp, 443, "tcp", nullptr)})),
          group("Frankfurt", Json::array({direct("node_config", fra, "Frankfurt"), edge_endpoint}),
                Json::array({fra_default, extra(extra_udp, 1196, "udp", "Extra UDP")})),
      }));
  // No multi_server_0 key: no multi-server group; the hidden profiles are the sub-admin's.
  EXPECT_EQ(Json(groups(bob)),
            Json::array({
                group("Tehran",
                      Json::array({direct("main_config", 0, "Tehran"),
                                   tunnel("main_tunnel", HIDDEN, "Hidden")}),
                      Json::array({main_default, extra(extra_udp, 1196, "udp", "Extra UDP")})),
                group("Frankfurt",
                      Json::array({direct("node_config", fra, "Frankfurt"),
                                   tunnel("node_tunnel", secret, "Secret")}),
                      Json::array({fra_default, extra(extra_udp, 1196, "udp", "Extra UDP")})),
            }));
  EXPECT_EQ(groups(carol), Entries{});
  core::User off = row(alice);
  off.enable_openvpn = false;
  db::UnitOfWork uow(database());
  EXPECT_EQ(get_filtered_download_groups(uow, off), Entries{});
}

TEST_P(OpenvpnListsTest, TunnelPortsNarrowing) {
  Json d = main_default;
  Entries customs = {extra(7, 1196, "udp", "A"), extra(9, 1199, "tcp", nullptr)};
  struct Case {
    Json allowed;
    std::optional<Entries> ports;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"5", std::nullopt},
      {"[]", Entries{}},
      {"[0]", Entries{d}},
      {"[9, 0]", Entries{d, customs[1]}},
      {"[7.0, \"9\"]", Entries{customs[0]}},
      {"[12]", Entries{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnel_filtered_ports(d, customs, c.allowed), c.ports) << c.allowed;
  }
}

TEST_P(OpenvpnListsTest, OpenvpnServerList) {
  EXPECT_EQ(Json(openvpn(alice)), Json::parse(R"([
      {"name": "Tehran", "address": "vpn.example.com:1197", "protocol": "tcp", "is_tunnel": false},
      {"name": "Tehran - CDN", "address": "cdn.example.com:1197", "protocol": "tcp", "is_tunnel": true},
      {"name": "Amsterdam - Front", "address": "front.example.com:1194", "protocol": "udp", "is_tunnel": true},
      {"name": "Frankfurt", "address": "192.0.2.11:1195", "protocol": "tcp", "is_tunnel": false},
      {"name": "Frankfurt - Edge", "address": "edge.example.com:1195", "protocol": "tcp", "is_tunnel": true}
    ])"));
  EXPECT_EQ(openvpn(bob).size(), 4u);
  EXPECT_EQ(openvpn(carol), Entries{});
  core::User off = row(alice);
  off.enable_openvpn = false;
  db::UnitOfWork uow(database());
  EXPECT_EQ(get_openvpn_server_list(uow, off, PROBE), Entries{});
}

TEST_P(OpenvpnListsTest, L2tpAndCiscoServerLists) {
  // Front and Secret have show_l2tp off; neither list looks at the user's protocol switch.
  core::User u = row(alice);
  EXPECT_FALSE(u.enable_l2tp);
  EXPECT_EQ(Json(l2tp(alice)), Json::parse(R"([
      {"name": "Tehran", "address": "vpn.example.com", "is_tunnel": false, "server_type": "main"},
      {"name": "Tehran - CDN", "address": "cdn.example.com", "is_tunnel": true, "server_type": "main_tunnel"},
      {"name": "Frankfurt", "address": "192.0.2.11", "is_tunnel": false, "server_type": "node"},
      {"name": "Frankfurt - Edge", "address": "edge.example.com", "is_tunnel": true, "server_type": "node_tunnel"}
    ])"));
  EXPECT_EQ(Json(l2tp(bob)), Json::parse(R"([
      {"name": "Tehran", "address": "vpn.example.com", "is_tunnel": false, "server_type": "main"},
      {"name": "Tehran - Hidden", "address": "hidden.example.com:8443", "is_tunnel": true, "server_type": "main_tunnel"},
      {"name": "Frankfurt", "address": "192.0.2.11", "is_tunnel": false, "server_type": "node"}
    ])"));
  EXPECT_EQ(Json(cisco(dave)), Json::parse(R"([
      {"name": "Tehran", "address": "vpn.example.com:4500", "is_tunnel": false, "server_type": "main"},
      {"name": "Tehran - CDN", "address": "cdn.example.com:4500", "is_tunnel": true, "server_type": "main_tunnel"},
      {"name": "Tehran - Hidden", "address": "hidden.example.com:8443:4500", "is_tunnel": true, "server_type": "main_tunnel"},
      {"name": "Amsterdam - Front", "address": "front.example.com:8443", "is_tunnel": true, "server_type": "node_tunnel"},
      {"name": "Frankfurt", "address": "192.0.2.11:4500", "is_tunnel": false, "server_type": "node"},
      {"name": "Frankfurt - Edge", "address": "edge.example.com:4500", "is_tunnel": true, "server_type": "node_tunnel"},
      {"name": "Frankfurt - Secret", "address": "secret.example.com:9000:4500", "is_tunnel": true, "server_type": "node_tunnel"}
    ])"));
  EXPECT_EQ(cisco(carol), Entries{});
  with_settings([](Json& s) { s.erase("cisco_default_port"); });
  EXPECT_EQ(cisco(alice).front()["address"], "vpn.example.com:4443");
}

// A settings profile without its name or id (a hand edit) is passed over; the rest is listed.
TEST_P(OpenvpnListsTest, SettingsProfileWithoutNameIsPassedOver) {
  const size_t all = l2tp(alice).size();
  with_settings([](Json& s) { s["tunnel_profiles"][0].erase("name"); });
  EXPECT_EQ(l2tp(alice).size(), all - 1);
  with_settings([](Json& s) { s["tunnel_profiles"][1].erase("id"); });
  EXPECT_NO_THROW(l2tp(alice));
  EXPECT_NO_THROW(cisco(alice));
}

TARVO_ON_BOTH_ENGINES(OpenvpnListsTest);

}  // namespace
}  // namespace tarvo::subscription
