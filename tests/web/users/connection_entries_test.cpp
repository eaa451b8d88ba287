// The entries of a user's live-connection list from console text, the L2TP session file and a
// node agent's detailed status.
#include "web/users/connection_entries.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::web {
namespace {

using pyjson::Json;

// Turns the text of a JSON array into the vector type that the add functions fill, so a whole
// expected list can be compared at once. The items keep their order, which makes the comparison
// check the order of the entries too.
std::vector<Json> parse_list(const std::string& text) {
  std::vector<Json> out;
  for (const Json& item : Json::parse(text)) out.push_back(item);
  return out;
}

TEST(UserConnectionEntriesTest, ConsoleLinesMatchTheWholeName) {
  // Two rows are meant to match. Of the others, "alice2" shares just a prefix, "Alice" differs in
  // case, the ROUTING_TABLE row has the name in its third field, and the bare CLIENT_LIST has no
  // name field to read.
  const std::string status =
      "TITLE,OpenVPN 2.6\r\n"
      "HEADER,CLIENT_LIST,Common Name,Real Address\r\n"
      "CLIENT_LIST,alice,203.0.113.1:1,10.8.0.2\r\n"
      "CLIENT_LIST,alice2,203.0.113.2:1,10.8.0.3\r\n"
      "CLIENT_LIST,Alice,203.0.113.3:1,10.8.0.4\r\n"
      "ROUTING_TABLE,10.8.0.2,alice,203.0.113.1:1\r\n"
      "CLIENT_LIST,alice,203.0.113.4:1,10.8.0.5\r\n"
      "CLIENT_LIST\r\n"
      "END";
  std::vector<Json> out;
  add_console_entries(status, "alice", "Main (UDP:1194)", out);
  // A console entry has three keys and no transport_type, and its name is the caller's text
  // unchanged. Two matching rows give two equal entries, because sessions are listed, not users.
  Json entry = {{"protocol", "openvpn"}, {"protocol_label", "OV"}, {"name", "Main (UDP:1194)"}};
  EXPECT_EQ(out, (std::vector<Json>{entry, entry}));
  // Only the second field counts: a name that is the whole rest of a line matches too.
  out.clear();
  add_console_entries("CLIENT_LIST,bob", "bob", "M", out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(UserConnectionEntriesTest, L2tpLinesNeedALiveInterfaceAndCountItOnce) {
  // The name ends at the colon, not at a blank: "ppp1:5 6" must still give "ppp1". The two header
  // lines have no colon and give no name.
  std::vector<std::string> live = proc_net_dev_interfaces(
      "Inter-|   Receive\n face |bytes\n    lo: 1 2\n  ppp0: 3 4\n  ppp1:5 6\n");
  EXPECT_EQ(live, (std::vector<std::string>{"lo", "ppp0", "ppp1"}));
  std::vector<Json> out;
  // A line that is turned down must not use up its interface. "alice:ppp1:x" and "bob:ppp1" both
  // name ppp1 before the last line does, and that line still has to be listed, even without a line
  // break at its end.
  add_l2tp_entries(
      "alice:ppp0\n"      // listed
      "  alice: ppp0 \n"  // the same interface again
      "alice:ppp7\n"      // gone from the kernel
      "alice:ppp1:x\n"    // three fields
      "alice :ppp1\n"     // another name (the blank belongs to it)
      "bob:ppp1\n"
      "alice:ppp1",
      "alice", live, "Main", out);
  Json entry = {{"protocol", "l2tp"}, {"protocol_label", "L2TP"}, {"name", "Main"}};
  EXPECT_EQ(out, (std::vector<Json>{entry, entry}));
}

TEST(UserConnectionEntriesTest, NodeKeysByKind) {
  const NodeMeta node{"Node A", "127.0.187.9", std::nullopt, "Fast WG"};
  // These rows set up three outcomes for the keys below: wg3 has a display name, wg4 has a row
  // without one, and wg9 has no row. The last two both fall back to the node's name alone.
  const std::vector<WgInstanceMeta> instances{{"wg3", "Gaming"}, {"wg4", std::nullopt}};
  std::vector<std::string> looked_up;
  // The lookup notes each tag it is asked for before answering, so the test can check the calls as
  // well as the entries. "gone" plays a tag without an inbound row: its entry loses the inbound's
  // name and gets a null transport.
  InboundLookup inbound_of = [&](const std::string& tag) -> std::optional<core::SingboxInbound> {
    looked_up.push_back(tag);
    if (tag != "vl1") return std::nullopt;
    core::SingboxInbound inbound;
    inbound.tag = tag;
    inbound.type = "vless";
    inbound.display_name = "Reality";
    return inbound;
  };
  struct Case {
    const char* key;
    const char* expected;  // the entry, or "" for none
  };
  // A key that fits none of the named kinds is taken as OpenVPN. "1194/udp" splits into port and
  // protocol and becomes "UDP:1194", while "openvpn" and "a/b/c" are not such a pair and are shown
  // whole in the brackets.
  const Case cases[] = {
      {"L2TP/IPsec", R"j({"protocol": "l2tp", "protocol_label": "L2TP", "name": "Node A",
                         "transport_type": null})j"},
      {"Cisco AnyConnect", R"j({"protocol": "cisco", "protocol_label": "Cisco",
                               "name": "Node A", "transport_type": null})j"},
      {"sing-box", R"j({"protocol": "singbox", "protocol_label": "sing-box", "name": "Node A",
                       "transport_type": null})j"},
      {"sing-box:vl1", R"j({"protocol": "singbox", "protocol_label": "sing-box",
                           "name": "Node A (Reality)", "transport_type": "vless"})j"},
      {"sing-box:gone", R"j({"protocol": "singbox", "protocol_label": "sing-box",
                            "name": "Node A", "transport_type": null})j"},
      {"WireGuard", R"j({"protocol": "wg1", "protocol_label": "WG1", "name": "Fast WG (Node A)",
                        "transport_type": null})j"},
      {"WireGuard (wg3)", R"j({"protocol": "wg3", "protocol_label": "WG3",
                              "name": "Gaming (Node A)", "transport_type": null})j"},
      {"WireGuard(wg4)", R"j({"protocol": "wg4", "protocol_label": "WG4", "name": "Node A",
                             "transport_type": null})j"},
      {"WireGuard (wg9)", R"j({"protocol": "wg9", "protocol_label": "WG9", "name": "Node A",
                              "transport_type": null})j"},
      // Classed as WireGuard by its first word, but only "WireGuard" names an instance.
      {"wireguard (wg3)", R"j({"protocol": "wg1", "protocol_label": "WG1",
                              "name": "Fast WG (Node A)", "transport_type": null})j"},
      {"1194/udp", R"j({"protocol": "openvpn", "protocol_label": "OV",
                       "name": "Node A (UDP:1194)", "transport_type": null})j"},
      {"openvpn", R"j({"protocol": "openvpn", "protocol_label": "OV",
                      "name": "Node A (openvpn)", "transport_type": null})j"},
      {"a/b/c", R"j({"protocol": "openvpn", "protocol_label": "OV", "name": "Node A (a/b/c)",
                    "transport_type": null})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<Json> out;
    // One key with one active session must give exactly one entry. The extra "bytes" counter has
    // no effect on it, and the list is new for each case because the function appends.
    add_node_entries({{c.key, {{"active", 1}, {"bytes", 5}}}}, node, instances, inbound_of, out);
    EXPECT_EQ(out, (std::vector<Json>{Json::parse(c.expected)}));
  }
  // The lookup was asked once for each key with a tag, in case order. The plain "sing-box" key
  // caused no call.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"vl1", "gone"}));

  // The node's OpenVPN display name takes the node name's place.
  NodeMeta named = node;
  named.openvpn_display_name = "Edge";
  std::vector<Json> out;
  add_node_entries(Json::parse(R"j({"443/tcp": {"active": 1}})j"), named, {}, inbound_of, out);
  EXPECT_EQ(out.at(0)["name"], "Edge (TCP:443)");
}

TEST(UserConnectionEntriesTest, NodeEntriesRepeatPerSessionInTheAgentsOrder) {
  const NodeMeta node{"N", "127.0.187.9", std::nullopt, std::nullopt};
  std::vector<Json> out;
  // The active count sets how often an entry is repeated: 3 gives three, 0 and a missing count
  // give none, 1 gives one, so four in all. An empty lookup is enough here since no key names a
  // sing-box tag.
  add_node_entries(Json::parse(R"j({"1194/udp": {"active": 3}, "L2TP/IPsec": {"active": 0},
                                   "Cisco AnyConnect": {}, "WireGuard": {"active": 1}})j"),
                   node, {}, {}, out);
  EXPECT_EQ(out, parse_list(R"j([
      {"protocol": "openvpn", "protocol_label": "OV", "name": "N (UDP:1194)", "transport_type": null
},
      {"protocol": "openvpn", "protocol_label": "OV", "name": "N (UDP:1194)", "transport_type": null},
      {"protocol": "openvpn", "protocol_label": "OV", "name": "N (UDP:1194)", "transport_type": null},
      {"protocol": "wg1", "protocol_label": "WG1", "name": "N", "transport_type": null}])j"));

  // A record the agent should not send ends the node's entries; those before it stay.
  out.clear();
  // The count "2" is a string, not a number, so the call throws at the second key.
  EXPECT_THROW(add_node_entries(Json::parse(R"j({"Cisco AnyConnect": {"active": 1},
                                                "L2TP/IPsec": {"active": "2"},
                                                "1194/udp": {"active": 1}})j"),
                                node, {}, {}, out),
               std::runtime_error);
  // The Cisco entry was appended before the throw and is not taken back. The size also shows that
  // keys are read in the order of the text: sorted, "1194/udp" would come first and leave two
  // entries.
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace tarvo::web
