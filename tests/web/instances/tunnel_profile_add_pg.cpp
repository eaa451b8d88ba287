// Adding tunnel profiles through the web application on both engines: the body cleaned into
// the stored entry or row, the refusals, the grant to the named sub-admins, unique ids for the
// main server's tunnels, and no stale grant for a node tunnel that reuses a deleted one's id.
#include <gtest/gtest.h>

#include "tunnel_profile_fixture.hpp"

namespace tarvo::app {
namespace tunnel_profile_add_pg {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

constexpr const char* kAdded = "Profile added successfully.";
// The millisecond clock of the test epoch.
constexpr int64_t kNowMs = 1710923400250;
const std::string kMainKey = "main_tunnel_" + std::to_string(kNowMs);

class TunnelAddTest : public testing::TunnelProfileTest {};

TEST_P(TunnelAddTest, MainEntriesAreStoredCleanedInTheRecordsOrder) {
  const Json base = pyjson::loads(
      R"({"id": 1710923400250, "name": "A", "address": "a.example.com", "show_openvpn": true,)"
      R"( "show_cisco": true, "show_l2tp": true, "show_wg1": true, "allowed_wg_instances": "[]",)"
      R"( "show_singbox": true, "allowed_singbox_inbounds": "[]", "allowed_openvpn_ports": null,)"
      R"( "visible": true})");
  struct Case {
    const char* name;
    const char* extra;    // members of the body beside name and address
    const char* changed;  // members of the stored entry that differ from `base`
  };
  const Case cases[] = {
      {"name and address only", "", "{}"},
      {"wg list trimmed, wg1 and empties dropped, repeats kept",
       R"("allowed_wg_instances": [" wg2 ", "wg1", "", "wg3", "wg2"])",
       R"({"allowed_wg_instances": "[\"wg2\", \"wg3\", \"wg2\"]"})"},
      {"a number in the wg list becomes its text", R"("allowed_wg_instances": [5, "wg1"])",
       R"({"allowed_wg_instances": "[\"5\"]"})"},
      {"a wg value that is no list", R"("allowed_wg_instances": "wg2")", "{}"},
      {"sing-box keeps wg1", R"("allowed_singbox_inbounds": ["wg1", " in-a ", ""])",
       R"({"allowed_singbox_inbounds": "[\"wg1\", \"in-a\"]"})"},
      {"ports: digits only", R"("allowed_openvpn_ports": [0, "3", -1, "x", true, 1.5, " 4"])",
       R"({"allowed_openvpn_ports": "[0, 3]"})"},
      {"ports: empty list restricts to none", R"("allowed_openvpn_ports": [])",
       R"({"allowed_openvpn_ports": "[]"})"},
      {"ports: text instead of a list", R"("allowed_openvpn_ports": "443")", "{}"},
      {"visible 0", R"("visible": 0)", R"({"visible": false})"},
      {"visible empty text", R"("visible": "")", R"({"visible": false})"},
      {"visible text no", R"("visible": "no")", "{}"},
      {"switches as sent", R"("show_cisco": false, "show_l2tp": "x", "show_wg1": 0)",
       R"({"show_cisco": false, "show_l2tp": "x", "show_wg1": 0})"},
  };
  size_t count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"name": "A", "address": "a.example.com")";
    body += *c.extra ? std::string(", ") + c.extra + "}" : "}";
    RouteReply reply = add("main/0", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, json({{"success", true}, {"message", kAdded}}));
    Json expected = base;
    const Json changed = pyjson::loads(c.changed);
    for (const auto& [key, value] : changed.items()) expected[key] = value;
    expected["id"] = kNowMs + static_cast<int64_t>(count++);
    const Json stored = stored_tunnels();
    ASSERT_EQ(stored.size(), count);
    EXPECT_EQ(pyjson::dumps(stored.back()), pyjson::dumps(expected));
  }
}

TEST_P(TunnelAddTest, RefusalsStoreAndGrantNothing) {
  const int64_t shop = seller_with("shop", std::nullopt);
  const std::string ids = R"(, "sub_admin_ids": [)" + std::to_string(shop) + "]";
  struct Case {
    const char* where;
    std::string body;
    int status;
    json reply;  // null: the HTTP layer's own reply
  };
  const json required = {{"success", false}, {"message", "Name and address are required."}};
  const json control = {{"success", false},
                        {"message", "Name and address may not contain control characters."}};
  const Case cases[] = {
      {"main/0", R"({"address": "a")" + ids + "}", 400, required},
      {"main/0", R"({"name": "", "address": "a")" + ids + "}", 400, required},
      {"node/0", R"({"name": "A", "address": null)" + ids + "}", 400, required},
      {"main/0", R"({"name": 0, "address": "a"})", 400, required},
      // A control character would break the profile lines made from the tunnel.
      {"main/0", R"({"name": "A", "address": "host 443\nremote evil")" + ids + "}", 400, control},
      {"main/0", R"({"name": "A\nB", "address": "a")" + ids + "}", 400, control},
      {"node/0", R"({"name": "A\tB", "address": "a"})", 400, control},
      {"main/0", R"({"name": "A", "address": "a\u007f"})", 400, control},
      {"node/42",
       R"({"name": "A", "address": "a")" + ids + "}",
       404,
       {{"success", false}, {"message", "Node not found."}}},
      {"main/0", "[1]", 500, nullptr},
      {"main/0", R"({"name": "A", "address": "a", "sub_admin_ids": null})", 500, nullptr},
      {"main/0", R"({"name": "A", "address": "a", "sub_admin_ids": 5})", 500, nullptr},
      {"main/0", R"({"name": "A", "address": "a", "allowed_openvpn_ports": ["²"]})", 500, nullptr},
      {"main/0", "not json", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply reply = add(c.where, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.reply.is_null()) {
      EXPECT_EQ(reply.json, c.reply);
    }
  }
  EXPECT_EQ(stored_tunnels(), Json::array());
  EXPECT_EQ(list_of(shop), std::nullopt);
  // Another server type stores and grants nothing, and says it did.
  RouteReply other = add("other/0", R"({"name": "A", "address": "a")" + ids + "}");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.json, json({{"success", true}, {"message", kAdded}}));
  EXPECT_EQ(stored_tunnels(), Json::array());
  EXPECT_EQ(list_of(shop), std::nullopt);
}

TEST_P(TunnelAddTest, NodeRowsTakeTheNodeAndRefuseSwitchesTheColumnsCannotHold) {
  const int64_t n = node();
  RouteReply reply = add("node/" + std::to_string(n),
                         R"({"name": "Edge", "address": "edge.example.com", "show_cisco": 0,)"
                         R"( "show_wg1": false, "allowed_wg_instances": ["wg2"], "visible": []})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<core::TunnelProfile> rows = rows_of(n);
  ASSERT_EQ(rows.size(), 1u);
  const core::TunnelProfile& p = rows[0];
  EXPECT_EQ(p.server_type, "node");
  EXPECT_EQ(p.node_id, n);
  EXPECT_EQ(p.name, "Edge");
  EXPECT_EQ(p.address, "edge.example.com");
  EXPECT_TRUE(p.show_openvpn);
  EXPECT_FALSE(p.show_cisco);
  EXPECT_FALSE(p.show_wg1);
  EXPECT_EQ(p.allowed_wg_instances, "[\"wg2\"]");
  EXPECT_EQ(p.allowed_singbox_inbounds, "[]");
  EXPECT_EQ(p.allowed_openvpn_ports, std::nullopt);
  EXPECT_EQ(p.visible, false);

  for (const char* sw :
       {R"("show_l2tp": "false")", R"("show_openvpn": null)", R"("show_singbox": 2)"}) {
    SCOPED_TRACE(sw);
    RouteReply refused = add("node/" + std::to_string(n),
                             std::string(R"({"name": "B", "address": "b", )") + sw + "}");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json["success"], false);
    EXPECT_TRUE(refused.json["message"].get<std::string>().starts_with("Error creating tunnel: "))
        << refused.body;
  }
  EXPECT_EQ(rows_of(n).size(), 1u);
}

TEST_P(TunnelAddTest, TheNamedSubAdminsGetTheKeyOnce) {
  const int64_t s1 = seller_with("s1", std::nullopt);
  const int64_t s2 = seller_with("s2", "");
  const int64_t s3 = seller_with("s3", "not json");
  const int64_t s4 = seller_with("s4", "{}");
  const int64_t s5 = seller_with("s5", R"(["node_config_1"])");
  const int64_t s6 = seller_with("s6", "[\"" + kMainKey + "\"]");
  const int64_t s7 = seller_with("s7", std::nullopt);
  ASSERT_EQ(s1, 1);
  const std::string sent = R"([1, "1", "2", "7x", 3, 4, 5, 6, 99, 4.0])";
  ASSERT_EQ(add("main/0", R"({"name": "A", "address": "a", "sub_admin_ids": )" + sent + "}").status,
            200);
  const std::string only = "[\"" + kMainKey + "\"]";
  EXPECT_EQ(list_of(s1), only);
  EXPECT_EQ(list_of(s2), only);
  EXPECT_EQ(list_of(s3), only);
  EXPECT_EQ(list_of(s4), only);
  EXPECT_EQ(list_of(s5), "[\"node_config_1\", \"" + kMainKey + "\"]");
  EXPECT_EQ(list_of(s6), only);
  EXPECT_EQ(list_of(s7), std::nullopt);

  // A text is walked by its characters: "12" names sub-admins 1 and 2.
  const int64_t n = node();
  ASSERT_EQ(
      add("node/" + std::to_string(n), R"({"name": "B", "address": "b", "sub_admin_ids": "12"})")
          .status,
      200);
  const std::string key = "node_tunnel_" + std::to_string(rows_of(n).at(0).id);
  EXPECT_EQ(list_of(s1), "[\"" + kMainKey + "\", \"" + key + "\"]");
  EXPECT_EQ(list_of(s2), "[\"" + kMainKey + "\", \"" + key + "\"]");
  EXPECT_EQ(list_of(s3), only);
}

// Two tunnels added in one millisecond, and one added while the list holds a larger id (the
// clock set back), each get an id of their own.
TEST_P(TunnelAddTest, MainTunnelIdsNeverRepeat) {
  ASSERT_EQ(add("main/0", R"({"name": "A", "address": "a"})").status, 200);
  ASSERT_EQ(add("main/0", R"({"name": "B", "address": "b"})").status, 200);
  Json stored = stored_tunnels();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], kNowMs);
  EXPECT_EQ(stored[1]["id"], kNowMs + 1);

  store_settings(R"({"tunnel_profiles": [{"id": 1800000000000, "name": "later"},)"
                 R"( {"id": "1900000000000", "name": "text id"}]})");
  ASSERT_EQ(add("main/0", R"({"name": "C", "address": "c"})").status, 200);
  stored = stored_tunnels();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2]["id"], 1800000000001);
}

// A deleted node tunnel leaves its key in the sub-admins' lists; a new tunnel that gets the same
// id (SQLite reuses the highest one) must not hand itself to them.
TEST_P(TunnelAddTest, ANewNodeTunnelIsGrantedOnlyToTheNamedSubAdmins) {
  const int64_t n = node();
  const int64_t before = seller_with("before", R"(["node_config_9"])");
  const int64_t chosen = seller_with("chosen", std::nullopt);
  const std::string where = "node/" + std::to_string(n);
  ASSERT_EQ(add(where, R"({"name": "A", "address": "a", "sub_admin_ids": [)" +
                           std::to_string(before) + "]}")
                .status,
            200);
  const int64_t first = rows_of(n).at(0).id;
  ASSERT_EQ(remove("node/" + std::to_string(first)).status, 200);
  EXPECT_EQ(list_of(before), "[\"node_config_9\", \"node_tunnel_" + std::to_string(first) + "\"]");

  ASSERT_EQ(add(where, R"({"name": "B", "address": "b", "sub_admin_ids": [)" +
                           std::to_string(chosen) + "]}")
                .status,
            200);
  const int64_t second = rows_of(n).at(0).id;
  if (engine() == db::Engine::sqlite) {
    EXPECT_EQ(second, first);
  }
  EXPECT_EQ(access("node/" + std::to_string(second)),
            (std::vector<std::pair<std::string, bool>>{{"before", false}, {"chosen", true}}));
  if (second == first) {
    EXPECT_EQ(list_of(before), R"(["node_config_9"])");
  }
}

TARVO_ON_BOTH_ENGINES(TunnelAddTest);

}  // namespace
}  // namespace tunnel_profile_add_pg
}  // namespace tarvo::app
