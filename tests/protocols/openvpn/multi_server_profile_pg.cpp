// The combined multi-server profile: the text around the connection blocks, each shape of
// selection id with what it resolves to or why it is skipped, the refusals in their order, and
// the reseller's tunnels that take the place of the selection.
#include "protocols/openvpn/multi_server_profile.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/error.hpp"
#include "multi_server_fixture.hpp"

namespace tarvo::openvpn::testing {
namespace {

const std::vector<MultiServerEndpoint> ONE = {{"a.example.com", "1194", "udp"}};
constexpr const char* ONE_BLOCK =
    "remote-random\n<connection>\n  remote a.example.com 1194\n  proto udp\n</connection>\n";

TEST(CombinedProfileTextTest, AroundTheBlocks) {
  std::string nineteen;
  for (int i = 0; i < 19; ++i) nineteen += "verb " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string stored;
    std::string out;
  };
  const Case cases[] = {
      {"before the first <ca>, CR LF read as LF", "client\r\nproto udp\r\n<ca>\r\nX\r\n</ca>\r\n",
       std::string("client\n") + ONE_BLOCK + "<ca>\nX\n</ca>\n"},
      {"after 19 kept lines", nineteen + "remote x 1\n  <cert>\n<ca>\n",
       nineteen + ONE_BLOCK + "  <cert>\n<ca>\n"},
      {"no insertion point, a final line end: an empty line", "client\nremote x 1\n",
       std::string("client\n\n") + ONE_BLOCK},
      {"no insertion point, no final line end", "client", std::string("client\n") + ONE_BLOCK},
      {"indented remote and proto go; remote-random, bare remote and tabs stay",
       "  remote a 1194\n\tproto udp\nremote-random\nremote\nremote\tx 1\n<key>\n",
       std::string("remote-random\nremote\nremote\tx 1\n") + ONE_BLOCK + "<key>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combined_profile_text(c.stored, ONE), c.out);
  }
  EXPECT_EQ(combined_profile_text("<ca>\n", {{"h", "1", "tcp"}, {"h", "2", "TCP"}}),
            "remote-random\n<connection>\n  remote h 1\n  proto tcp-client\n</connection>\n"
            "<connection>\n  remote h 2\n  proto TCP\n</connection>\n<ca>\n");
}

class MultiServerProfileTest : public MultiServerTest {
 protected:
  void SetUp() override {
    MultiServerTest::SetUp();
    if (IsSkipped()) return;
    user("ann");
    root().write("/root/ovpnfiles/ann.ovpn", "client\nremote old 1194\n<ca>\n");
    online_ = node("Oslo", "online");
    offline_ = node("Paris", "offline");
    edge_ = tunnel(online_, "Edge", "edge.example.com");
    hidden_ = tunnel(online_, "Hidden", "hidden.example.com", std::nullopt);
    far_ = tunnel(offline_, "Far", "far.example.com");
  }
  // The settings with the feature on and this selection.
  void select(const Json& selection, bool enabled = true) {
    settings({{"multi_server_config", {{"enabled", enabled}, {"selected_servers", selection}}},
              {"tunnel_profiles",
               Json::array({{{"id", 5}, {"name", "CDN"}, {"address", "cdn.example.com"}},
                            {{"id", 6}, {"address", "six.example.com"}, {"visible", false}},
                            {{"id", 7}, {"address", "seven.example.com"}, {"visible", nullptr}},
                            {{"id", 8}, {"address", "evil.example.com\nup /bin/sh"}}})}});
  }
  std::string make(const std::string& name = "ann") {
    db::UnitOfWork uow(database());
    return generate_multi_ovpn_content(uow, name).first;
  }
  // The refusal of a call: "<status> <description>", or "" when it made a profile.
  std::string refusal(const std::string& name = "ann") {
    try {
      make(name);
    } catch (const http::HttpError& e) {
      return std::to_string(e.status()) + " " + e.description();
    }
    return "";
  }
  static std::string blocks(const std::string& inner) {
    return "client\nremote-random\n" + inner + "<ca>\n";
  }
  static std::string block(const std::string& remote, const std::string& proto) {
    return "<connection>\n  remote " + remote + "\n  proto " + proto + "\n</connection>\n";
  }
  std::string id(const char* prefix, int64_t number) { return prefix + std::to_string(number); }
  int64_t online_ = 0, offline_ = 0, edge_ = 0, hidden_ = 0, far_ = 0;
};

TEST_P(MultiServerProfileTest, EachSelectionId) {
  const std::string oslo = std::to_string(online_), paris = std::to_string(offline_);
  const std::string skipped = "400 No valid servers were selected for this configuration.";
  struct Case {
    std::string selection;
    std::string block;  // "" when skipped
  };
  const Case cases[] = {
      {"main_config_0_443_tcp", block("vpn.example.com 443", "tcp-client")},
      {"main_config_0_01194_TCP", block("vpn.example.com 1194", "TCP")},
      {"main_config_0_1194_udp_extra", block("vpn.example.com 1194", "udp")},
      {"main_tunnel_5_1194_udp", block("cdn.example.com 1194", "udp")},
      {"main_tunnel_6_1194_udp", ""},
      {"main_tunnel_7_1194_udp", ""},
      {"main_tunnel_9_1194_udp", ""},
      {"node_config_" + paris + "_1194_udp", block("192.0.2.2 1194", "udp")},
      {"node_config_999_1194_udp", ""},
      {"node_tunnel_" + oslo + "_" + std::to_string(edge_) + "_1195_proto-x",
       block("edge.example.com 1195", "proto-x")},
      {"node_tunnel_" + oslo + "_" + std::to_string(hidden_) + "_1194_udp", ""},
      {"node_tunnel_" + oslo + "_" + std::to_string(far_) + "_1194_udp", ""},
      {"node_tunnel_" + std::to_string(edge_) + "_1194_udp", ""},
      {"main_port_0_1194_udp", ""},
      {"main_config_0_1194", ""},
      // Values that would add directives: an address with a line break, a protocol with a
      // blank, a negative port.
      {"main_tunnel_8_1194_udp", ""},
      {"main_config_0_1194_udp up", ""},
      {"main_config_0_-5_udp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    select(Json::array({c.selection}));
    if (c.block.empty()) {
      EXPECT_EQ(refusal(), skipped);
    } else {
      EXPECT_EQ(make(), blocks(c.block));
    }
  }
  // The same id twice gives two blocks; unreadable numbers and an id without "_" fail.
  select(Json::array({"main_tunnel_5_1194_udp", "main_tunnel_5_1194_udp"}));
  EXPECT_EQ(make(),
            blocks(block("cdn.example.com 1194", "udp") + block("cdn.example.com 1194", "udp")));
  for (const char* broken : {"main_config_x_1194_udp", "node_config_1_port_udp", "mainconfig"}) {
    SCOPED_TRACE(broken);
    select(Json::array({"main_tunnel_5_1194_udp", broken}));
    EXPECT_ANY_THROW(make());
  }
}

TEST_P(MultiServerProfileTest, RefusalsInTheirOrder) {
  select(Json::array({"main_config_0_443_tcp"}), /*enabled=*/false);
  EXPECT_EQ(refusal("ghost"), "404 " + std::string(http::default_description(404)));
  EXPECT_EQ(refusal(), "403 Multi-server feature is not enabled.");
  settings(Json::object());
  EXPECT_EQ(refusal(), "403 Multi-server feature is not enabled.");
  select(Json::array({"main_config_0_443_tcp"}));
  user("bare");
  EXPECT_EQ(refusal("bare"), "404 Base OVPN file not found!");
  select(Json::array());
  EXPECT_EQ(refusal(), "400 No valid servers were selected for this configuration.");
}

TEST_P(MultiServerProfileTest, ResellerTunnelsReplaceTheSelection) {
  const std::string selection = "node_config_" + std::to_string(offline_) + "_1194_udp";
  const std::string selected = blocks(block("192.0.2.2 1194", "udp"));
  auto seller_user = [&](const std::string& name, std::optional<std::string> allowed) {
    user(name, sub_admin(std::move(allowed)));
    root().write("/root/ovpnfiles/" + name + ".ovpn", "client\nremote old 1194\n<ca>\n");
  };
  // A main tunnel that is hidden and has no show_openvpn key, and an online node's tunnel: the
  // main one at the main server's own port and transport, in that order; the offline node's
  // tunnel and the tunnel with a line break in its address are no candidates.
  seller_user("rita", R"(["main_tunnel_6", "node_tunnel_)" + std::to_string(edge_) +
                          R"(", "node_tunnel_)" + std::to_string(far_) + R"(", "main_tunnel_8"])");
  // Only tunnels of offline nodes, an empty list, text that is not JSON, null: the selection.
  seller_user("olga", R"(["node_tunnel_)" + std::to_string(far_) + R"("])");
  seller_user("emma", "[]");
  seller_user("nina", "not json");
  seller_user("zora", std::nullopt);
  select(Json::array({selection}));
  EXPECT_EQ(make("rita"), blocks(block("six.example.com 443", "tcp-client") +
                                 block("edge.example.com 1194", "udp")));
  for (const char* name : {"olga", "emma", "nina", "zora", "ann"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(make(name), selected);
  }
  select(Json::array({selection}), /*enabled=*/false);
  EXPECT_EQ(refusal("rita"), "403 Multi-server feature is not enabled.");
}

TARVO_ON_BOTH_ENGINES(MultiServerProfileTest);

}  // namespace
}  // namespace tarvo::openvpn::testing
