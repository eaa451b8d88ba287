// Editing tunnel profiles through the web application on both engines: the body cleaned into
// the entry or row (the ports only when a list is sent), the access replaced as a whole, an
// access change that fails as a whole while the profile change stays, and the cases that change
// nothing but still answer success.
#include <gtest/gtest.h>

#include "tunnel_profile_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

constexpr const char* kUpdated = "Profile updated successfully.";
constexpr const char* kSettings =
    R"({"tunnel_profiles": [{"id": 5, "name": "first five"}, {"id": 5, "name": "second five"},)"
    R"( {"id": 6, "name": "old", "address": "old.example.com", "show_cisco": false,)"
    R"( "allowed_openvpn_ports": "[1]", "extra": "kept"}]})";

class TunnelEditTest : public testing::TunnelProfileTest {
 protected:
  Json entry_six() { return stored_tunnels().at(2); }
};

TEST_P(TunnelEditTest, MainEntriesAreRewrittenCleaned) {
  struct Case {
    const char* extra;  // members of the body beside name and address
    const char* field;
    const char* stored;  // the field's stored JSON after the edit
  };
  const Case cases[] = {
      {R"("allowed_wg_instances": ["wg1", " wg2 ", "", "WG1", 5])", "allowed_wg_instances",
       R"("[\"wg2\", \"WG1\", \"5\"]")"},
      {R"("allowed_wg_instances": "wg2")", "allowed_wg_instances", R"("[]")"},
      {R"("allowed_singbox_inbounds": [" in-a ", "wg1", ""])", "allowed_singbox_inbounds",
       R"("[\"in-a\", \"wg1\"]")"},
      {R"("allowed_openvpn_ports": [1194, "443", " 80", "-5", "x", 1.5])", "allowed_openvpn_ports",
       R"("[1194, 443]")"},
      {R"("allowed_openvpn_ports": [])", "allowed_openvpn_ports", R"("[]")"},
      {R"("allowed_openvpn_ports": null)", "allowed_openvpn_ports", R"("[1]")"},
      {R"("allowed_openvpn_ports": "0")", "allowed_openvpn_ports", R"("[1]")"},
      {"", "allowed_openvpn_ports", R"("[1]")"},
      {"", "show_cisco", "true"},
      {R"("show_l2tp": "off")", "show_l2tp", R"("off")"},
      {R"("visible": "yes")", "visible", "true"},
      {R"("visible": "false")", "visible", "true"},
      {R"("visible": 1)", "visible", "true"},
      {R"("visible": 0)", "visible", "false"},
      {R"("visible": "")", "visible", "false"},
      {R"("visible": false)", "visible", "false"},
      {"", "visible", "true"},
      {"", "extra", R"("kept")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    store_settings(kSettings);
    std::string body = R"({"name": "   ", "address": "new.example.com")";
    body += *c.extra ? std::string(", ") + c.extra + "}" : "}";
    RouteReply reply = edit("main/6", body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json, json({{"success", true}, {"message", kUpdated}}));
    const Json six = entry_six();
    EXPECT_EQ(pyjson::dumps(six.value(c.field, Json())), c.stored);
    EXPECT_EQ(six["id"], 6);
    EXPECT_EQ(six["name"], "   ");
    EXPECT_EQ(six["address"], "new.example.com");
  }
  // The members keep their places; new ones follow in the record's order.
  std::vector<std::string> keys;
  const Json six = entry_six();
  for (const auto& [key, _] : six.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "address", "show_cisco", "allowed_openvpn_ports", "extra",
                      "show_openvpn", "show_l2tp", "show_wg1", "allowed_wg_instances",
                      "show_singbox", "allowed_singbox_inbounds", "visible"}));
}

TEST_P(TunnelEditTest, OnlyTheFirstEntryOfAnIdChanges) {
  store_settings(kSettings);
  ASSERT_EQ(edit("main/5", R"({"name": "edited", "address": "a"})").status, 200);
  EXPECT_EQ(stored_tunnels()[0]["name"], "edited");
  EXPECT_EQ(stored_tunnels()[1]["name"], "second five");
}

TEST_P(TunnelEditTest, NodeRowsKeepTheirNodeAndTheirPortsUnlessAListIsSent) {
  const int64_t n = node();
  const int64_t id = node_tunnel(n, [](core::TunnelProfile& p) {
    p.show_cisco = false;
    p.allowed_openvpn_ports = "[2]";
    p.visible = std::nullopt;
  });
  const std::string where = "node/" + std::to_string(id);
  ASSERT_EQ(edit(where, R"({"name": "B", "address": "b", "allowed_wg_instances": ["wg3"]})").status,
            200);
  core::TunnelProfile p = row(id).value();
  EXPECT_EQ(p.name, "B");
  EXPECT_EQ(p.address, "b");
  EXPECT_TRUE(p.show_cisco);
  EXPECT_EQ(p.allowed_openvpn_ports, "[2]");
  EXPECT_EQ(p.allowed_wg_instances, "[\"wg3\"]");
  EXPECT_EQ(p.visible, true);
  EXPECT_EQ(p.node_id, n);
  EXPECT_EQ(p.server_type, "node");

  ASSERT_EQ(edit(where, R"({"name": "B", "address": "b", "allowed_openvpn_ports": ["0"]})").status,
            200);
  EXPECT_EQ(row(id).value().allowed_openvpn_ports, "[0]");

  // A switch the boolean column refuses fails the request and leaves the row.
  RouteReply refused = edit(where, R"({"name": "C", "address": "c", "show_wg1": "false"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(row(id).value().name, "B");
}

TEST_P(TunnelEditTest, TheNamedSubAdminsHaveTheKeyAndAllOthersLoseIt) {
  store_settings(kSettings);
  const int64_t a = seller_with("a", R"(["main_tunnel_6"])");
  const int64_t b = seller_with("b", std::nullopt);
  const int64_t c = seller_with("c", R"(["main_tunnel_6", "x", "main_tunnel_6"])");
  const int64_t d = seller_with("d", "");
  struct Case {
    std::string ids;  // the body's sub_admin_ids member, or "" for none
    const char* a;
    const char* b;
    const char* c;
  };
  const std::string by_b = R"("sub_admin_ids": [)" + std::to_string(b) + "]";
  const Case cases[] = {
      {by_b, "[]", R"(["main_tunnel_6"])", R"(["x", "main_tunnel_6"])"},
      // Named again: nothing is appended twice (c loses its second copy now).
      {by_b, "[]", R"(["main_tunnel_6"])", R"(["x"])"},
      {R"("sub_admin_ids": [")" + std::to_string(b) + "\"]", "[]", "[]", R"(["x"])"},
      {R"("sub_admin_ids": [)" + std::to_string(a) + ", " + std::to_string(c) + ".0]",
       R"(["main_tunnel_6"])", "[]", R"(["x", "main_tunnel_6"])"},
      {R"("sub_admin_ids": ")" + std::to_string(a) + "\"", "[]", "[]", R"(["x"])"},
      {R"("sub_admin_ids": [)" + std::to_string(c) + "]", "[]", "[]", R"(["x", "main_tunnel_6"])"},
      {R"("sub_admin_ids": [])", "[]", "[]", R"(["x"])"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ids);
    std::string body = R"({"name": "n", "address": "a")";
    body += k.ids.empty() ? "}" : ", " + k.ids + "}";
    ASSERT_EQ(edit("main/6", body).status, 200);
    EXPECT_EQ(list_of(a), k.a);
    EXPECT_EQ(list_of(b).value_or("null"), k.b);
    EXPECT_EQ(list_of(c), k.c);
  }
  EXPECT_EQ(list_of(d), "");  // never held the key, never named: not written

  // Without sub_admin_ids the node tunnel's key leaves everybody too.
  const int64_t t = node_tunnel(node());
  const std::string key = "node_tunnel_" + std::to_string(t);
  ASSERT_EQ(edit("node/" + std::to_string(t),
                 R"({"name": "n", "address": "a", "sub_admin_ids": [)" + std::to_string(a) + "]}")
                .status,
            200);
  EXPECT_EQ(list_of(a), "[\"" + key + "\"]");
  ASSERT_EQ(edit("node/" + std::to_string(t), R"({"name": "n", "address": "a"})").status, 200);
  EXPECT_EQ(list_of(a), "[]");
}

TEST_P(TunnelEditTest, AnUnreadableListFailsTheWholeAccessChangeButNotTheEdit) {
  store_settings(kSettings);
  const int64_t a = seller_with("a", R"(["main_tunnel_6"])");
  const int64_t b = seller_with("b", std::nullopt);
  seller_with("broken", "not json");
  RouteReply reply = edit("main/6", R"({"name": "renamed", "address": "a", "sub_admin_ids": [)" +
                                        std::to_string(b) + "]}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", kUpdated}}));
  EXPECT_EQ(entry_six()["name"], "renamed");
  EXPECT_EQ(list_of(a), R"(["main_tunnel_6"])");
  EXPECT_EQ(list_of(b), std::nullopt);
  EXPECT_NE(panel_log().find("Error syncing tunnel access in edit: "), std::string::npos);
}

TEST_P(TunnelEditTest, NothingMatchedChangesNothingAndStillSucceeds) {
  store_settings(kSettings);
  const int64_t a = seller_with("a", R"(["main_tunnel_77", "node_tunnel_77"])");
  const std::string before = root().read("/root/settings.json");
  const std::string body = R"({"name": "n", "address": "a", "sub_admin_ids": []})";
  for (const char* where : {"main/77", "node/77", "other/6"}) {
    SCOPED_TRACE(where);
    RouteReply reply = edit(where, body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json, json({{"success", true}, {"message", kUpdated}}));
  }
  EXPECT_EQ(root().read("/root/settings.json"), before);
  EXPECT_EQ(list_of(a), R"(["main_tunnel_77", "node_tunnel_77"])");

  // Refusals come before any change.
  EXPECT_EQ(edit("main/6", R"({"name": "n"})").json,
            json({{"success", false}, {"message", "Name and address are required."}}));
  for (const char* where : {"main/6", "node/77"}) {
    SCOPED_TRACE(where);
    for (const char* bad : {R"({"name": "n\r", "address": "a"})",
                            R"({"name": "n", "address": "host 443\nremote evil"})"}) {
      RouteReply reply = edit(where, bad);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.json, json({{"success", false},
                                  {"message",
                                   "Name and address may not contain control "
                                   "characters."}}));
    }
  }
  for (const char* bad : {"[1]", R"({"name": "n", "address": "a", "sub_admin_ids": null})",
                          R"({"name": "n", "address": "a", "sub_admin_ids": [[1]]})",
                          R"({"name": "n", "address": "a", "sub_admin_ids": 3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(edit("main/6", bad).status, 500);
  }
  EXPECT_EQ(root().read("/root/settings.json"), before);
}

TARVO_ON_BOTH_ENGINES(TunnelEditTest);

}  // namespace
}  // namespace tarvo::app
