// Listing and deleting tunnel profiles and the tunnel access list through the web application on
// both engines, the role guard of every tunnel route, and the settings document that the routes
// write read back by Python's json (13-digit ids, member order, list texts, unknown members).
#include <gtest/gtest.h>

#include "support/tools.hpp"
#include "tunnel_profile_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

class TunnelListTest : public testing::TunnelProfileTest {};

TEST_P(TunnelListTest, MainEntriesAreListedWithDefaultsAndEveryMember) {
  store_settings(
      R"({"tunnel_profiles": [{"id": 1710923400250, "name": "bare", "address": "a"},)"
      R"( {"id": 2, "name": "odd", "address": "b", "allowed_wg_instances": "", "allowed_singbox_inbounds": null,)"
      R"( "allowed_openvpn_ports": "[]", "visible": null, "show_cisco": false, "note": "kept"},)"
      R"( {"id": 3, "name": "set", "address": "c", "allowed_wg_instances": "[\"wg2\"]",)"
      R"( "allowed_singbox_inbounds": false, "show_wg1": "yes"}]})");
  const std::string defaults =
      R"("show_openvpn": true, "show_cisco": true, "show_l2tp": true, "show_wg1": true,)"
      R"( "allowed_wg_instances": "[]", "allowed_singbox_inbounds": "[]", "show_singbox": true,)"
      R"( "allowed_openvpn_ports": null, "visible": true)";
  RouteReply reply = call("GET", "/get_tunnel_profiles/main/99", admin());
  ASSERT_EQ(reply.status, 200);
  const json expected = json::parse(
      R"({"success": true, "profiles": [)"
      R"({"id": 1710923400250, "name": "bare", "address": "a", )" +
      defaults + "}, " +
      R"({"id": 2, "name": "odd", "address": "b", "allowed_wg_instances": "[]",)"
      R"( "allowed_singbox_inbounds": "[]", "allowed_openvpn_ports": "[]", "visible": null,)"
      R"( "show_cisco": false, "note": "kept", "show_openvpn": true, "show_l2tp": true,)"
      R"( "show_wg1": true, "show_singbox": true}, )"
      R"({"id": 3, "name": "set", "address": "c", "allowed_wg_instances": "[\"wg2\"]",)"
      R"( "allowed_singbox_inbounds": "[]", "show_wg1": "yes", "show_openvpn": true,)"
      R"( "show_cisco": true, "show_l2tp": true, "show_singbox": true,)"
      R"( "allowed_openvpn_ports": null, "visible": true}]})");
  EXPECT_EQ(reply.json, expected);
  // The 13-digit id leaves as it was stored; the listing writes nothing back.
  EXPECT_EQ(reply.in_order()["profiles"][0]["id"].get<int64_t>(), 1710923400250) << reply.body;
  EXPECT_EQ(stored_tunnels()[0].size(), 3u);
  // The server type is compared exactly.
  EXPECT_EQ(listing("Main/0"), json({{"success", true}, {"profiles", json::array()}}));
}

TEST_P(TunnelListTest, NodeRowsAreListedAsTheirTwelveFields) {
  const int64_t n = node();
  const int64_t t1 = node_tunnel(n, [](core::TunnelProfile& p) {
    p.visible = std::nullopt;
    p.allowed_wg_instances = "";
    p.show_l2tp = false;
  });
  const int64_t t2 = node_tunnel(n, [](core::TunnelProfile& p) {
    p.name = "two";
    p.allowed_openvpn_ports = "[]";
    p.allowed_singbox_inbounds = "[\"in-a\"]";
    p.visible = false;
  });
  node_tunnel(node("other"));
  const json expected = {{"success", true},
                         {"profiles",
                          {{{"id", t1},
                            {"name", "t"},
                            {"address", "t.example.com"},
                            {"show_openvpn", true},
                            {"show_cisco", true},
                            {"show_l2tp", false},
                            {"show_wg1", true},
                            {"allowed_wg_instances", "[]"},
                            {"show_singbox", true},
                            {"allowed_singbox_inbounds", "[]"},
                            {"allowed_openvpn_ports", nullptr},
                            {"visible", true}},
                           {{"id", t2},
                            {"name", "two"},
                            {"address", "t.example.com"},
                            {"show_openvpn", true},
                            {"show_cisco", true},
                            {"show_l2tp", true},
                            {"show_wg1", true},
                            {"allowed_wg_instances", "[]"},
                            {"show_singbox", true},
                            {"allowed_singbox_inbounds", "[\"in-a\"]"},
                            {"allowed_openvpn_ports", "[]"},
                            {"visible", false}}}}};
  EXPECT_EQ(listing("node/" + std::to_string(n)), expected);
  const json none = {{"success", true}, {"profiles", json::array()}};
  EXPECT_EQ(listing("node/77"), none);
  EXPECT_EQ(listing("other/" + std::to_string(n)), none);
  EXPECT_EQ(call("GET", "/get_tunnel_profiles/node/x", admin()).status, 404);
}

TEST_P(TunnelListTest, DeletingRemovesEveryEntryOfTheIdAndKeepsTheKeysInLists) {
  // An indented file: the delete saves it in the one-line form even when nothing matched.
  store_settings(
      "{\n  \"tunnel_profiles\": [\n    {\"id\": 5, \"name\": \"a\"},\n    {\"id\": \"5\"},\n"
      "    {\"name\": \"no id\"},\n    {\"id\": 5, \"name\": \"b\"},\n    {\"id\": 6}\n  ]\n}\n");
  const int64_t holder = seller_with("holder", R"(["main_tunnel_5", "node_tunnel_1"])");
  const json deleted = {{"success", true}, {"message", "Profile deleted."}};
  RouteReply none = remove("main/77");
  EXPECT_EQ(none.json, deleted);
  EXPECT_EQ(root().read("/root/settings.json").find('\n'), std::string::npos);
  EXPECT_EQ(stored_tunnels().size(), 5u);

  EXPECT_EQ(remove("main/5").json, deleted);
  EXPECT_EQ(pyjson::dumps(stored_tunnels()), R"([{"id": "5"}, {"name": "no id"}, {"id": 6}])");
  EXPECT_EQ(access("main/5"), (std::vector<std::pair<std::string, bool>>{{"holder", true}}));

  const int64_t n = node();
  const int64_t t = node_tunnel(n);
  const int64_t kept = node_tunnel(n);
  EXPECT_EQ(remove("node/" + std::to_string(t)).json, deleted);
  EXPECT_FALSE(row(t).has_value());
  EXPECT_TRUE(row(kept).has_value());
  EXPECT_EQ(remove("node/" + std::to_string(t)).json, deleted);
  EXPECT_EQ(remove("other/" + std::to_string(kept)).json, deleted);
  EXPECT_TRUE(row(kept).has_value());
  EXPECT_EQ(list_of(holder), R"(["main_tunnel_5", "node_tunnel_1"])");
}

TEST_P(TunnelListTest, TheAccessListTestsThePermissionFormOfTheKey) {
  EXPECT_EQ(call("GET", "/get_sub_admins_for_tunnel/node/7", admin()).json,
            json({{"success", true}, {"sub_admins", json::array()}}));
  const int64_t first = seller_with("permission form", R"(["node_tunnel_7"])");
  seller_with("endpoint form", R"(["node_tunnel_3_7"])");
  seller_with("null", std::nullopt);
  seller_with("empty", "");
  seller_with("not json", "[node_tunnel_7");
  seller_with("object", R"({"node_tunnel_7": true})");
  seller_with("both", R"(["main_tunnel_7", "node_tunnel_7"])");
  RouteReply reply = call("GET", "/get_sub_admins_for_tunnel/node/7", admin());
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["sub_admins"][0],
            json({{"id", first}, {"username", "permission form"}, {"has_access", true}}));
  using Marks = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(access("node/7"), (Marks{{"permission form", true},
                                     {"endpoint form", false},
                                     {"null", false},
                                     {"empty", false},
                                     {"not json", false},
                                     {"object", false},
                                     {"both", true}}));
  const Marks main_marks = access("main/7");
  EXPECT_EQ(main_marks.back(), (std::pair<std::string, bool>{"both", true}));
  EXPECT_EQ(main_marks.front(), (std::pair<std::string, bool>{"permission form", false}));
  for (const auto& [name, has] : access("other/7")) EXPECT_FALSE(has) << name;
}

// An entry that is not an object (a file edited by hand) is passed over by the listing, which
// shows the others; the routes that change the list refuse to walk it, and nothing is saved over
// the file.
TEST_P(TunnelListTest, AnEntryThatIsNoObjectIsListedAsNoneAndChangesNothing) {
  store_settings(R"({"tunnel_profiles": [7, {"id": 5, "name": "a", "address": "b"}]})");
  const std::string before = root().read("/root/settings.json");
  RouteReply listed = call("GET", "/get_tunnel_profiles/main/0", admin());
  EXPECT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json["profiles"].size(), 1u) << listed.body;
  EXPECT_EQ(listed.json["profiles"][0]["id"], 5);
  EXPECT_EQ(edit("main/5", R"({"name": "n", "address": "a"})").status, 500);
  EXPECT_EQ(remove("main/5").status, 500);
  EXPECT_EQ(root().read("/root/settings.json"), before);
}

TEST_P(TunnelListTest, EveryRouteIsTheMainAdminsAlone) {
  const int64_t shop = sub_admin();
  struct Route {
    const char* method;
    const char* path;
  };
  const Route routes[] = {{"GET", "/get_tunnel_profiles/main/0"},
                          {"POST", "/add_tunnel_profile/main/0"},
                          {"POST", "/edit_tunnel_profile/main/1"},
                          {"POST", "/delete_tunnel_profile/main/1"},
                          {"GET", "/get_sub_admins_for_tunnel/main/1"}};
  const std::string body = R"({"name": "A", "address": "a"})";
  for (const Route& r : routes) {
    SCOPED_TRACE(r.path);
    const bool post = std::string(r.method) == "POST";
    for (const Json& session : {Json(), seller(shop)}) {
      RouteReply refused = send(r.method, r.path, session, body, "application/json");
      // Without a session a POST fails the CSRF check, which comes first.
      if (post && session.is_null()) {
        EXPECT_EQ(refused.status, 403);
        continue;
      }
      EXPECT_EQ(refused.status, 302);
      EXPECT_NE(refused.location.find("login"), std::string::npos) << refused.location;
    }
    if (post) {
      EXPECT_EQ(send(r.method, r.path, admin(), body, "application/json", false).status, 403);
    }
  }
  EXPECT_EQ(stored_tunnels(), Json::array());
}

// What the routes store reads back in Python as the panel's other readers expect it.
TEST_P(TunnelListTest, TheSettingsDocumentRoundTripsThroughPython) {
  if (!tarvo::testing::on_path("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string file = root().path("/root/settings.json");
  ASSERT_TRUE(tarvo::testing::python_output(
      "import json, sys\n"
      "doc = {'panel_note': {'kept': [1, 2]}, 'tunnel_profiles': [\n"
      "  {'id': 1700000000123, 'name': 'Ofis \\u00e7', 'address': 'o.example.com', 'x': None}]}\n"
      "open(sys.argv[1], 'w').write(json.dumps(doc, indent=2))\n",
      {file}));
  const RouteReply listed = call("GET", "/get_tunnel_profiles/main/0", admin());
  EXPECT_EQ(listed.in_order()["profiles"][0]["id"].get<int64_t>(), 1700000000123) << listed.body;
  ASSERT_EQ(edit("main/1700000000123",
                 R"({"name": "Ofis \u00e7", "address": "o.example.com",)"
                 R"( "allowed_wg_instances": ["wg2", " wg3"], "allowed_openvpn_ports": [0]})")
                .status,
            200);
  ASSERT_EQ(add("main/0", R"({"name": "Şube", "address": "s.example.com",)"
                          R"( "allowed_wg_instances": ["wg2", "wg3", "wg1"]})")
                .status,
            200);
  std::optional<std::string> out = tarvo::testing::python_output(
      "import json, sys\n"
      "text = open(sys.argv[1]).read()\n"
      "doc = json.loads(text)\n"
      "print(json.dumps(doc) == text)\n"
      "print(json.dumps(doc['panel_note']))\n"
      "for p in doc['tunnel_profiles']:\n"
      "    print(type(p['id']).__name__, p['id'], ','.join(p.keys()))\n"
      "    print(p['allowed_wg_instances'], '|', p['allowed_openvpn_ports'], '|', p['name'])\n",
      {file});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "True\n"
            "{\"kept\": [1, 2]}\n"
            "int 1700000000123 id,name,address,x,show_openvpn,show_cisco,show_l2tp,show_wg1,"
            "allowed_wg_instances,show_singbox,allowed_singbox_inbounds,allowed_openvpn_ports,"
            "visible\n"
            "[\"wg2\", \"wg3\"] | [0] | Ofis \u00e7\n"
            "int 1710923400250 id,name,address,show_openvpn,show_cisco,show_l2tp,show_wg1,"
            "allowed_wg_instances,show_singbox,allowed_singbox_inbounds,allowed_openvpn_ports,"
            "visible\n"
            "[\"wg2\", \"wg3\"] | None | Şube\n");
}

TARVO_ON_BOTH_ENGINES(TunnelListTest);

}  // namespace
}  // namespace tarvo::app
