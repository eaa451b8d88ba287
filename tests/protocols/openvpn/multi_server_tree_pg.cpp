// The multi-server chooser's endpoint tree on both engines: which servers and endpoints it
// lists, their selection keys, and the port lists with the main server's text port beside the
// extra instances' numbers.
#include "protocols/openvpn/multi_server_tree.hpp"

#include <gtest/gtest.h>

#include <string>

#include "multi_server_fixture.hpp"

namespace tarvo::openvpn::testing {
namespace {

class MultiServerTreeTest : public MultiServerTest {
 protected:
  std::string tree() {
    db::UnitOfWork uow(database());
    return pyjson::dumps(multi_server_tree(uow, core::load_settings()));
  }
};

TEST_P(MultiServerTreeTest, NothingToOffer) {
  node("Paris", "offline");
  node("Rome", "online", 0, /*show_main_config=*/false);
  settings(
      {{"show_mother_main_config", false},
       {"tunnel_profiles",
        Json::array({{{"id", 1}, {"name", "Off"}, {"address", "a"}, {"show_openvpn", false}}})}});
  EXPECT_EQ(tree(), "[]");
}

TEST_P(MultiServerTreeTest, ServersEndpointsAndPorts) {
  const int64_t oslo = node("Oslo", "online", 2, /*show_main_config=*/false);
  const int64_t berlin = node("Berlin", "online", 1);
  const int64_t paris = node("Paris", "offline");
  node("Rome", "online", 3, /*show_main_config=*/false);
  const int64_t edge = tunnel(oslo, "Edge", "edge.example.com");
  tunnel(oslo, "Null visible", "n.example.com", std::nullopt);
  tunnel(oslo, "No OpenVPN", "o.example.com", true, /*show_openvpn=*/false);
  tunnel(paris, "Paris edge", "p.example.com");
  instance(1195, "tcp", true, {"main", "node_" + std::to_string(berlin)}, "TCP 1195");
  instance(1196, "udp", false, {"main", "node_" + std::to_string(oslo)});
  instance(1197, "udp", true, {"node_" + std::to_string(paris), "node_999"});
  settings(
      {{"mother_ovpn_name", "Tehran"},
       {"main_openvpn_display_name", ""},
       {"tunnel_profiles",
        Json::array({{{"id", 1700000000001}, {"name", "CDN"}, {"address", "cdn.example.com"}},
                     {{"id", 2}, {"name", "Hidden"}, {"address", "h"}, {"visible", false}},
                     {{"id", 3}, {"name", "Null"}, {"address", "n"}, {"show_openvpn", nullptr}},
                     {{"id", 4}, {"name", "Shown"}, {"visible", 1}}})}});

  const std::string main_ports =
      R"([{"port": "443", "protocol": "tcp", "display_name": null, "is_default": true}, )"
      R"({"port": 1195, "protocol": "tcp", "display_name": "TCP 1195"}])";
  const std::string berlin_ports =
      R"([{"port": "1194", "protocol": "udp", "display_name": null, "is_default": true}, )"
      R"({"port": 1195, "protocol": "tcp", "display_name": "TCP 1195"}])";
  const std::string oslo_ports =
      R"([{"port": "1194", "protocol": "udp", "display_name": null, "is_default": true}])";
  const std::string b = std::to_string(berlin), o = std::to_string(oslo);
  EXPECT_EQ(tree(),
            R"([{"id": "main", "name": "Tehran", "type": "main", "children": [)"
            R"({"id": "main_config_0", "name": "Direct Connection", "ports": )" +
                main_ports +
                R"(}, {"id": "main_tunnel_1700000000001", "name": "Tunnel: CDN", )"
                R"("ports": )" +
                main_ports + R"(}, {"id": "main_tunnel_4", "name": "Tunnel: Shown", "ports": )" +
                main_ports + R"(}]}, {"id": "node_)" + b +
                R"(", "name": "Node: Berlin", "type": "node", "children": [{"id": "node_config_)" +
                b + R"(", "name": "Direct Connection", "ports": )" + berlin_ports +
                R"(}]}, {"id": "node_)" + o +
                R"(", "name": "Node: Oslo", "type": "node", "children": [{"id": "node_tunnel_)" +
                o + "_" + std::to_string(edge) + R"(", "name": "Tunnel: Edge", "ports": )" +
                oslo_ports + "}]}]");
}

TEST_P(MultiServerTreeTest, DefaultsOfTheMainServer) {
  // No port or proto line, no name: "1194", "udp" and "Main Server"; a display name is kept.
  root().write("/etc/openvpn/server/server.conf", "dev tun\n");
  core::Json doc = Json::object();
  doc["main_openvpn_display_name"] = "Main VPN";
  settings(doc);
  Json stored = core::load_settings();
  stored.erase("mother_ovpn_name");
  db::UnitOfWork uow(database());
  EXPECT_EQ(pyjson::dumps(multi_server_tree(uow, stored)),
            R"([{"id": "main", "name": "Main Server", "type": "main", "children": [)"
            R"({"id": "main_config_0", "name": "Direct Connection", "ports": [{"port": "1194", )"
            R"("protocol": "udp", "display_name": "Main VPN", "is_default": true}]}]}])");
}

// A tunnel without its id or name (a hand edit) is passed over; the rest of the tree is given.
TEST_P(MultiServerTreeTest, TunnelWithoutIdOrNameIsPassedOver) {
  for (const Json& entry : {Json{{"name", "No id"}}, Json{{"id", 1}}}) {
    settings({{"tunnel_profiles", Json::array({entry})}});
    EXPECT_EQ(tree().find("main_tunnel"), std::string::npos) << entry.dump();
  }
}

TARVO_ON_BOTH_ENGINES(MultiServerTreeTest);

}  // namespace
}  // namespace tarvo::openvpn::testing
