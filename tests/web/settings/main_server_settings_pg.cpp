// The main server's settings routes through the web application on both engines: the OpenVPN
// transport switch on fixture files under a temporary root with the recording systemctl, and
// the display settings in the settings document; the main admin changes them, a sub-admin is
// refused, and only /get_show_master_ovpn answers without a session.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
// Replies are compared whatever the order of their keys.
using AnyOrder = nlohmann::json;
using testing::RouteReply;

class MainServerSettingsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write(openvpn::SERVER_CONF, "port 1194\nproto udp\nexplicit-exit-notify\n");
    root().write(openvpn::CLIENT_COMMON, "client\nproto udp\n");
    root().write("/root/ovpnfiles/alice.ovpn", "client\nproto udp\n");
    seller_ = seller(sub_admin("shop"));
  }
  Json settings() { return core::load_settings(); }
  Json seller_;
};

TEST_P(MainServerSettingsTest, TransportSwitchReplies) {
  struct Case {
    Json session;
    std::string body;
    std::string type;
    int status;
    const char* message;
  };
  const std::string form = "application/x-www-form-urlencoded";
  const Case refusals[] = {
      {Json::object(), "new_protocol=tcp", form, 401, "Unauthorized"},
      {seller_, "new_protocol=tcp", form, 403, "Permission denied"},
      {admin(), "new_protocol=+udp", form, 400, "Invalid protocol"},
      {admin(), "new_protocol=", form, 400, "Invalid protocol"},
      {admin(), "", form, 400, "Invalid protocol"},
      {admin(), R"({"new_protocol": "tcp"})", "application/json", 400, "Invalid protocol"},
  };
  for (const Case& c : refusals) {
    RouteReply r = send("POST", "/update_openvpn_protocol", c.session, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(root().read(openvpn::SERVER_CONF), "port 1194\nproto udp\nexplicit-exit-notify\n");
  EXPECT_TRUE(standins_->calls("systemctl").empty());

  RouteReply done = call("POST", "/update_openvpn_protocol", admin(), {{"new_protocol", "TCP"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json,
            AnyOrder({{"success", true}, {"message", "OpenVPN protocol updated successfully"}}));
  EXPECT_EQ(root().read(openvpn::SERVER_CONF), "port 1194\nproto tcp\n");
  EXPECT_EQ(root().read("/root/ovpnfiles/alice.ovpn"), "client\nproto tcp\n");

  standins_->reply("systemctl", {.status = 1});
  RouteReply failed = call("POST", "/update_openvpn_protocol", admin(), {{"new_protocol", "udp"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json["message"],
            "Failed to restart OpenVPN service: OpenVPN did not start again after the change (the "
            "panel log has systemctl's answer). Check the server configuration, then restart "
            "OpenVPN.");
  EXPECT_EQ(standins_->calls("systemctl").size(), 2u);
}

TEST_P(MainServerSettingsTest, ShowMainServerSetting) {
  EXPECT_EQ(call("GET", "/get_show_master_ovpn", nullptr).json, AnyOrder({{"show", true}}));
  RouteReply off = post_json("/set_show_master_ovpn", admin(), R"({"show": false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.json, AnyOrder({{"success", true}}));
  EXPECT_EQ(call("GET", "/get_show_master_ovpn", nullptr).json, AnyOrder({{"show", false}}));

  // Refused: a sub-admin, nobody, a body that is not JSON (read whatever its type says).
  EXPECT_EQ(post_json("/set_show_master_ovpn", seller_, R"({"show": true})").json,
            AnyOrder({{"success", false}, {"message", "Permission denied"}}));
  EXPECT_EQ(post_json("/set_show_master_ovpn", Json::object(), R"({"show": true})").location,
            "/login");
  RouteReply broken = send("POST", "/set_show_master_ovpn", admin(), "show=1", "text/plain");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.json["success"], false);
  EXPECT_TRUE(broken.json["error"].is_string());
  EXPECT_EQ(post_json("/set_show_master_ovpn", admin(), "[1]").status, 500);
  EXPECT_EQ(settings()["show_mother_main_config"], false);

  // Any value is stored as sent; an empty object stores true.
  post_json("/set_show_master_ovpn", admin(), R"({"show": "no"})");
  EXPECT_EQ(settings()["show_mother_main_config"], "no");
  post_json("/set_show_master_ovpn", admin(), "{}");
  EXPECT_EQ(settings()["show_mother_main_config"], true);
}

TEST_P(MainServerSettingsTest, AdminPathAsStored) {
  EXPECT_EQ(call("GET", "/get_admin_path", admin()).json,
            AnyOrder({{"enabled", false}, {"path", "admin-panel"}}));
  EXPECT_EQ(call("GET", "/get_admin_path", nullptr).location, "/login");
  root().write("/root/settings.json",
               R"({"custom_admin_path_enabled": 1, "custom_admin_path": "/panel-x/"})");
  EXPECT_EQ(call("GET", "/get_admin_path", admin()).json,
            AnyOrder({{"enabled", 1}, {"path", "/panel-x/"}}));
  RouteReply refused = call("GET", "/get_admin_path", seller_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, AnyOrder({{"success", false}, {"message", "Permission denied"}}));
}

TEST_P(MainServerSettingsTest, MainServerNameForm) {
  RouteReply named =
      call("POST", "/update_mother_ovpn_name", admin(), {{"mother_ovpn_name", "  Tehran 1 "}});
  EXPECT_EQ(named.status, 302);
  EXPECT_EQ(named.location, "/");
  EXPECT_EQ(named.session["_flashes"],
            AnyOrder::parse(R"([["success", "Mother OVPN name updated successfully"]])"));
  EXPECT_EQ(settings()["mother_ovpn_name"], "Tehran 1");
  call("POST", "/update_mother_ovpn_name", admin(), {{"mother_ovpn_name", "   "}});
  EXPECT_EQ(settings()["mother_ovpn_name"], "");

  root().write("/root/settings.json", R"({"mother_ovpn_name": "kept"})");
  for (const Json& session : {Json::object(), seller_}) {
    RouteReply refused =
        call("POST", "/update_mother_ovpn_name", session, {{"mother_ovpn_name", "other"}});
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.location, "/login");
  }
  EXPECT_EQ(settings()["mother_ovpn_name"], "kept");
}

TARVO_ON_BOTH_ENGINES(MainServerSettingsTest);

}  // namespace
}  // namespace tarvo::app
