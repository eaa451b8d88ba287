// The Cisco port route through the web application on both engines: the port rules and error
// replies, the stored default, and ocserv's configuration under a temporary root rewritten by the
// real sed, with recording stand-ins for iptables, netfilter-persistent and systemctl.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "protocols/l2tp_cisco/ocserv_port.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;
using testing::RouteReply;

constexpr const char* kConf =
    "auth = \"plain[passwd=/etc/ocserv/ocpasswd]\"\n"
    "tcp-port = 443\n"
    "udp-port = 443\n"
    "tcp-port=443\n"
    "  udp-port = 443\n"
    "max-clients = 16\n";

class CiscoSettingsTest : public testing::UserRouteTest {
 protected:
  RouteReply save(const std::string& body, const Json& session = admin()) {
    return post_json("/save_cisco_settings", session, body);
  }
  Json stored_port() { return core::load_settings()["cisco_default_port"]; }
  std::string settings_file() { return root().read("/root/settings.json"); }
  static AnyOrder ok(const std::string& message) {
    return {{"success", true}, {"message", message}};
  }
  static std::string applied(int port) {
    return "Cisco port changed to " + std::to_string(port) + " and service restarted successfully.";
  }
  static std::string not_found(int port) {
    return "Default port saved as " + std::to_string(port) + " (Service not found locally).";
  }
};

TEST_P(CiscoSettingsTest, RefusalsChangeNothing) {
  root().write(l2tp_cisco::OCSERV_CONF, kConf);
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string message;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {R"({"port": "0"})", json, 400, "Invalid port number."},
      {R"({"port": 70000})", json, 400, "Invalid port number."},
      {R"({"port": "-5"})", json, 400, "Invalid port number."},
      {R"({"port": "99999999999999999999999"})", json, 400, "Invalid port number."},
      {R"({"port": "abc"})", json, 400, "Invalid format."},
      {R"({"port": "4443.5"})", json, 400, "Invalid format."},
      {R"({"port": ""})", json, 400, "Invalid format."},
      // A value of the wrong type, or a body that is no object: the client's error, named.
      {R"({"port": null})", json, 400, "port must be a port number (1-65535)"},
      {R"({"port": [8443]})", json, 400, "port must be a port number (1-65535)"},
      {R"({"port": {"n": 8443}})", json, 400, "port must be a port number (1-65535)"},
      {"[8443]", json, 400, "the body must be a JSON object"},
      {"port=8443", kForm, 415, "The request body must be JSON (Content-Type: application/json)."},
      {"{port", json, 400, "the body must be a JSON object"},
  };
  for (const Case& c : cases) {
    RouteReply r = send("POST", "/save_cisco_settings", admin(), c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.json, AnyOrder({{"success", false}, {"message", c.message}})) << c.body;
  }
  EXPECT_EQ(panel_log().find("object has no attribute"), std::string::npos);
  // Only the main admin reaches the view.
  for (const Json& session : {Json::object(), seller(sub_admin())}) {
    RouteReply refused = save(R"({"port": 8443})", session);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.location, "/login");
  }
  EXPECT_EQ(settings_file(), "{}");
  EXPECT_EQ(root().read(l2tp_cisco::OCSERV_CONF), kConf);
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(CiscoSettingsTest, WithoutOcservOnlyTheSettingChanges) {
  struct Case {
    std::string body;
    int stored;
  };
  const Case cases[] = {
      {R"({"port": " 8443 "})", 8443},
      {R"({"port": 8443.9})", 8443},
      {R"({"port": "۸۴۴۴"})", 8444},
      {R"({"port": true})", 1},
      {"{}", 4443},
  };
  for (const Case& c : cases) {
    RouteReply r = save(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.json, ok(not_found(c.stored))) << c.body;
    EXPECT_EQ(stored_port(), c.stored) << c.body;
  }
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_FALSE(root().exists(l2tp_cisco::OCSERV_CONF));

  // A settings file that cannot be read is not written over.
  root().write("/root/settings.json", "{broken");
  RouteReply refused = save(R"({"port": 8443})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.json["success"], false);
  EXPECT_EQ(settings_file(), "{broken");
}

TEST_P(CiscoSettingsTest, AppliedToOcservAndTheFirewallOnEverySave) {
  root().write(l2tp_cisco::OCSERV_CONF, kConf);
  const std::vector<std::string> one_save = {
      "iptables -I INPUT -p tcp --dport 8443 -j ACCEPT",
      "iptables -I INPUT -p udp --dport 8443 -j ACCEPT",
      "netfilter-persistent save",
      "systemctl restart ocserv",
  };
  EXPECT_EQ(save(R"({"port": 8443})").json, ok(applied(8443)));
  // Failing commands do not change the reply.
  standins_->reply("iptables", {.status = 4, .err = "iptables: Resource temporarily unavailable"});
  standins_->reply("systemctl", {.status = 1});
  EXPECT_EQ(save(R"({"port": "8443"})").json, ok(applied(8443)));
  std::vector<std::string> twice = one_save;
  twice.insert(twice.end(), one_save.begin(), one_save.end());
  EXPECT_EQ(standins_->lines(), twice);
  EXPECT_EQ(stored_port(), 8443);
  // Only lines beginning with exactly "tcp-port = " or "udp-port = " change.
  EXPECT_EQ(root().read(l2tp_cisco::OCSERV_CONF),
            "auth = \"plain[passwd=/etc/ocserv/ocpasswd]\"\n"
            "tcp-port = 8443\n"
            "udp-port = 8443\n"
            "tcp-port=443\n"
            "  udp-port = 443\n"
            "max-clients = 16\n");

  // An empty object applies the default port; the rules of 8443 are left in place.
  standins_->clear_calls();
  EXPECT_EQ(save("{}").json, ok(applied(4443)));
  EXPECT_EQ(standins_->lines()[0], "iptables -I INPUT -p tcp --dport 4443 -j ACCEPT");
  EXPECT_EQ(standins_->lines().size(), 4u);
  EXPECT_NE(root().read(l2tp_cisco::OCSERV_CONF).find("tcp-port = 4443\nudp-port = 4443\n"),
            std::string::npos);
}

TARVO_ON_BOTH_ENGINES(CiscoSettingsTest);

}  // namespace
}  // namespace tarvo::app
