// The multi-server chooser's routes over real HTTP on loopback, on both engines: the main
// admin's guard, the endpoint tree with its failure reply, and the stored selection read and
// saved through the settings store.
#include <gtest/gtest.h>

#include <string>

#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;

class MultiServerRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
  }
  Json stored() { return pyjson::loads(root().read("/root/settings.json")); }
};

TEST_P(MultiServerRoutesTest, OnlyTheMainAdmin) {
  const Json denied =
      nlohmann::json::parse(R"([["error", "You do not have permission to access this page."]])");
  for (const Json& session : {Json(), seller(sub_admin())}) {
    SCOPED_TRACE(session.dump());
    for (const char* path : {"/get_servers_for_multi_config", "/get_multi_server_config"}) {
      RouteReply reply = send("GET", path, session);
      EXPECT_EQ(reply.status, 302) << path;
      EXPECT_EQ(reply.session["_flashes"], denied);
    }
  }
  RouteReply save =
      post_json("/save_multi_server_config", seller(sub_admin()), R"({"enabled": false})");
  EXPECT_EQ(save.status, 302);
  EXPECT_EQ(save.session["_flashes"], denied);
  EXPECT_EQ(stored().count("multi_server_config"), 0u);
}

TEST_P(MultiServerRoutesTest, TreeAndItsFailure) {
  root().write("/root/settings.json",
               R"({"mother_ovpn_name": "Tehran", "show_mother_main_config": false,
                   "tunnel_profiles": [{"id": 3, "name": "CDN", "address": "c"}]})");
  RouteReply tree = send("GET", "/get_servers_for_multi_config", admin());
  EXPECT_EQ(tree.status, 200);
  EXPECT_EQ(tree.json,
            nlohmann::json::parse(
                R"({"success": true, "servers": [{"id": "main", "name": "Tehran", "type": "main", )"
                R"("children": [{"id": "main_tunnel_3", "name": "Tunnel: CDN", "ports": [{"port": )"
                R"("1194", "protocol": "udp", "display_name": null, "is_default": true}]}]}]})"));

  // A tunnel profile without an id (a hand edit) is passed over: the rest of the tree is given.
  root().write("/root/settings.json", R"({"tunnel_profiles": [{"name": "No id"}]})");
  RouteReply broken = send("GET", "/get_servers_for_multi_config", admin());
  EXPECT_EQ(broken.status, 200) << broken.body;
  EXPECT_EQ(broken.body.find("main_tunnel"), std::string::npos) << broken.body;
  EXPECT_NE(panel_log().find("The settings' tunnel_profiles holds an entry without an id"),
            std::string::npos);
}

TEST_P(MultiServerRoutesTest, SelectionReadAndSaved) {
  root().write("/root/settings.json", R"({"panel_title": "Mine"})");
  EXPECT_EQ(send("GET", "/get_multi_server_config", admin()).json,
            nlohmann::json::parse(
                R"({"success": true, "config": {"enabled": false, "selected_servers": []}})"));

  struct Case {
    const char* body;
    int status;
    const char* message;
    const char* kept;  // the stored value afterwards, "" for none
  };
  const Case cases[] = {
      {R"({"enabled": true, "selected_servers": []})", 400,
       "Cannot enable feature with no servers selected.", ""},
      {R"({"enabled": 1, "selected_servers": null})", 400,
       "Cannot enable feature with no servers selected.", ""},
      {"{}", 200, "Multi-server settings saved successfully.",
       R"({"enabled": false, "selected_servers": []})"},
      {R"({"enabled": false, "selected_servers": ["b_1_udp", "a_1_udp"]})", 200,
       "Multi-server settings saved successfully.",
       R"({"enabled": false, "selected_servers": ["b_1_udp", "a_1_udp"]})"},
      {R"({"selected_servers": ["main_config_0_1194_udp"], "enabled": "yes", "x": 1})", 200,
       "Multi-server settings saved successfully.",
       R"({"enabled": "yes", "selected_servers": ["main_config_0_1194_udp"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    root().write("/root/settings.json", R"({"panel_title": "Mine"})");
    RouteReply reply = post_json("/save_multi_server_config", admin(), c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.json, nlohmann::json({{"success", c.status == 200}, {"message", c.message}}));
    const Json after = stored();
    EXPECT_EQ(after.value("panel_title", Json()), "Mine");
    if (*c.kept) {
      EXPECT_EQ(pyjson::dumps(after.at("multi_server_config")), c.kept);
      EXPECT_EQ(send("GET", "/get_multi_server_config", admin()).json["config"],
                nlohmann::json::parse(c.kept));
    } else {
      EXPECT_EQ(after.count("multi_server_config"), 0u);
    }
  }

  // A body that is no object: 500, and the settings stay.
  root().write("/root/settings.json", R"({"panel_title": "Mine"})");
  RouteReply list = post_json("/save_multi_server_config", admin(), "[1]");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.json["success"], false);
  EXPECT_NE(panel_log().find("Error saving multi-server config: "), std::string::npos);
  EXPECT_EQ(stored().count("multi_server_config"), 0u);
}

TARVO_ON_BOTH_ENGINES(MultiServerRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing
