// The main server's endpoint host and display settings saved in one JSON request, through the
// web application on both engines: the refusals leave the settings and the OpenVPN files as they
// were; a saved host reaches server.conf, the client template and the stored profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;
using ::testing::HasSubstr;
using testing::RouteReply;

constexpr const char* kPath = "/update_mother_server_settings";
constexpr const char* kProfile = "/root/ovpnfiles/alice.ovpn";

class MotherServerSettingsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    root().write(openvpn::SERVER_CONF, "local 10.0.0.5 # lan\r\nport 443\r\nproto udp\r\n");
    root().write(openvpn::CLIENT_COMMON, "client\nremote 198.51.100.4 1194 udp\n");
    root().write(kProfile, "client\n#remote 198.51.100.4 1194\nremote\tb.example 1195 tcp\n");
    root().write("/root/settings.json", kSettings);
  }
  static constexpr const char* kSettings = R"({"mother_ovpn_name": "kept"})";
  static AnyOrder reply(bool success, const char* message) {
    return {{"success", success}, {"message", message}};
  }
  // The three files and the settings document, as they are.
  std::vector<std::string> state() {
    return {root().read(openvpn::SERVER_CONF), root().read(openvpn::CLIENT_COMMON),
            root().read(kProfile), root().read("/root/settings.json")};
  }
};

TEST_P(MotherServerSettingsTest, RefusalsChangeNothing) {
  const char* empty = "Tunnel IP/Domain cannot be empty.";
  const char* format =
      "Invalid format! Use format like: vpn.example.com or 1.2.3.4 (No spaces or ports)";
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", empty},
      {R"({"tunnel_ip": null})", empty},
      {R"({"tunnel_ip": ""})", empty},
      {R"({"tunnel_ip": false})", empty},
      {R"({"tunnel_ip": 0})", empty},
      {R"({"tunnel_ip": []})", empty},
      {R"({"tunnel_ip": " \n\t "})", empty},
      {R"({"tunnel_ip": "HTTPS://vpn.example.com"})",
       "Please enter ONLY the Domain or IP (Remove http:// or https://)"},
      {R"({"tunnel_ip": "vpn.example.com/x"})",
       "Please remove '/' characters. Only Domain or IP allowed."},
      {R"({"tunnel_ip": "vpn.example.com:443"})", format},
      {R"({"tunnel_ip": "vpn example.com"})", format},
      {R"({"tunnel_ip": "vpn\nremote evil.example 1"})", format},
      {R"({"tunnel_ip": "a_b.example"})", format},
      {R"({"tunnel_ip": "\\1\\g<0>"})", format},
      {R"({"tunnel_ip": 5})", format},
      {R"({"tunnel_ip": ["vpn.example.com"]})", format},
  };
  const std::vector<std::string> before = state();
  for (const Case& c : cases) {
    RouteReply r = post_json(kPath, admin(), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.json, reply(false, c.message)) << c.body;
  }
  EXPECT_EQ(state(), before);

  // Only a main admin's session, with its CSRF token, reaches the view.
  const std::string body = R"({"tunnel_ip": "203.0.113.7"})";
  EXPECT_EQ(post_json(kPath, seller(sub_admin()), body).location, "/login");
  EXPECT_EQ(post_json(kPath, Json::object(), body).location, "/login");
  EXPECT_EQ(send("POST", kPath, admin(), body, "application/json", false).status, 403);
  EXPECT_EQ(state(), before);
}

TEST_P(MotherServerSettingsTest, SavesTheSettingsAndMovesTheEndpoint) {
  RouteReply r = post_json(kPath, admin(), R"({"tunnel_ip": "  vpn.Example-1.com "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json, reply(true, "Mother server settings updated successfully."));
  Json settings = core::load_settings();
  EXPECT_EQ(settings["show_mother_main_config"], true);
  EXPECT_EQ(settings["mother_ovpn_name"], "Main Server");
  EXPECT_EQ(root().read(openvpn::SERVER_CONF), "local 0.0.0.0\nport 443\nproto udp\n");
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), "client\nremote vpn.Example-1.com 443 udp\n");
  EXPECT_EQ(root().read(kProfile),
            "client\n#remote vpn.Example-1.com 443\nremote vpn.Example-1.com 443 tcp\n");
  EXPECT_EQ(openvpn::get_current_domain(), "vpn.Example-1.com");

  // Both settings are stored exactly as sent.
  r = post_json(
      kPath, admin(),
      R"({"tunnel_ip": "203.0.113.7", "show_main_config": "no", "mother_ovpn_name": ""})");
  EXPECT_EQ(r.status, 200);
  settings = core::load_settings();
  EXPECT_EQ(settings["show_mother_main_config"], "no");
  EXPECT_EQ(settings["mother_ovpn_name"], "");
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), "client\nremote 203.0.113.7 443 udp\n");
}

TEST_P(MotherServerSettingsTest, FailuresAnswer500AfterTheSettingsWereSaved) {
  // A body that is not a JSON object.
  RouteReply r = post_json(kPath, admin(), "[1]");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, reply(false, "'array' object has no attribute 'get'"));
  r = send("POST", kPath, admin(), R"({"tunnel_ip": "203.0.113.7"})", "text/plain");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.json["message"].get<std::string>(), HasSubstr("415 Unsupported Media Type"));
  EXPECT_EQ(root().read("/root/settings.json"), kSettings);

  // A missing server.conf fails after the save, with the template and the profiles untouched.
  std::filesystem::remove(root().path(openvpn::SERVER_CONF));
  const std::string common = root().read(openvpn::CLIENT_COMMON);
  r = post_json(kPath, admin(), R"({"tunnel_ip": "203.0.113.7", "show_main_config": false})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json["success"], false);
  const std::string message = r.json["message"].get<std::string>();
  // The file system's error is told in plain words; its text, the path in it, goes to the log.
  EXPECT_EQ(message, db::SYSTEM_FAILURE_WORDS);
  EXPECT_THAT(panel_log(), HasSubstr("/etc/openvpn/server/server.conf"));
  EXPECT_EQ(core::load_settings()["show_mother_main_config"], false);
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), common);
  EXPECT_THAT(panel_log(), HasSubstr("Error updating mother server settings: " + message));
}

TARVO_ON_BOTH_ENGINES(MotherServerSettingsTest);

}  // namespace
}  // namespace tarvo::app
