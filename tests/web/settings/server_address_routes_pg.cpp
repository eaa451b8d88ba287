// The routes that move the main server's OpenVPN endpoint (domain, address) and its two ports,
// through the web application on both engines: OpenVPN files and the panel's unit under a
// temporary root, recording systemctl and firewall tools, the restart on the manual clock.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "core/panel_unit.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using pyjson::Json;
using AnyOrder = nlohmann::json;

constexpr const char* kServerConf = "port 1194\nproto udp\nlocal 10.0.0.1\nexplicit-exit-notify\n";
// Also used as the text of alice's own profile, so one expected result serves both client files.
constexpr const char* kClientCommon = "client\nremote old.example 1194\nproto udp\n";
constexpr const char* kUnit = "[Service]\nEnvironment=PANEL_PORT=8090\n";
const char* const kRoutes[] = {"/update_domain", "/update_server_ip", "/update_openvpn_port",
                               "/update_panel_port"};

// Puts the OpenVPN files and the unit in place before the application starts, and lets pending
// restarts finish before it stops.
class ServerAddressRoutesTest : public UserRouteTest {
 protected:
  void before_start() override {
    root().write(openvpn::SERVER_CONF, kServerConf);
    root().write(openvpn::CLIENT_COMMON, kClientCommon);
    root().write("/root/ovpnfiles/alice.ovpn", kClientCommon);
    root().write(core::PANEL_UNIT_FILE, kUnit);
  }
  void before_stop() override {
    // Panel restarts wait on the manual clock, so without this step the wait below would have
    // nothing to release it.
    timeutil::advance(10);
    core::wait_for_panel_restarts();
  }
  RouteReply post(const std::string& path, const Fields& form) {
    return call("POST", path, admin(), form);
  }
  // Uses nlohmann's sorting json type, so the order of the keys in a reply does not matter.
  static AnyOrder said(bool success, const std::string& message) {
    return {{"success", success}, {"message", message}};
  }
};

// Access is checked at two points: in the full call and in admit(), which sees the request before
// its body is read.
TEST_P(ServerAddressRoutesTest, OnlyTheMainAdminIsServedAndOthersAreRefusedBeforeTheBody) {
  for (const char* route : kRoutes) {
    SCOPED_TRACE(route);
    // An empty session and a sub-admin's session must get the same answer; the form carries a
    // valid value for every route, so the 401 can only be about the session.
    for (const Json& session : {Json(Json::object()), seller(sub_admin())}) {
      RouteReply refused =
          call("POST", route, session,
               {{"new_domain", "a.example"}, {"new_ip", "1.2.3.4"}, {"new_port", "2053"}});
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.json, said(false, "Unauthorized"));
    }
    // The server's look before it reads a body: a sub-admin is answered there, the main admin
    // goes on to have the body read.
    for (const Json& session : {seller(sub_admin()), admin()}) {
      http::Request request;
      request.method = "POST";
      request.set_target(route);
      request.headers.add("Cookie", cookie(session));
      // Cookie and token are sent in both rounds, which leaves the session as the only difference
      // between the two requests.
      request.headers.add("X-CSRFToken", kToken);
      std::optional<http::Response> early = web_->admit(request);
      // An empty result means "go on and read the body"; a response is the final answer.
      EXPECT_EQ(early.has_value(), session["user_role"] == "sub_admin");
      if (early) {
        EXPECT_EQ(early->status, 401);
      }
    }
  }
  // The refused calls carried values that would have been accepted from the main admin, so
  // unchanged files and no recorded commands show that they stopped in time.
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), kClientCommon);
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE), kUnit);
  EXPECT_TRUE(standins_->calls().empty());
}

// The checks run in the order empty, scheme, slash, format, and the first that fails gives the
// message.
TEST_P(ServerAddressRoutesTest, DomainChecksThenRewritesTheClientFilesAsTyped) {
  const std::string scheme = "Please enter ONLY the Domain or IP (Remove http:// or https://)";
  const std::string slash = "Please remove '/' characters. Only Domain or IP allowed.";
  const std::string format =
      "Invalid format! Use format like: vpn.example.com or 1.2.3.4 (No spaces or ports)";
  const struct {
    Fields form;
    std::string message;
  } refusals[] = {
      {{}, "Domain cannot be empty"},
      {{{"new_domain", "  \t "}}, "Domain cannot be empty"},
      {{{"new_domain", "HTTPS://vpn.example.com"}}, scheme},
      {{{"new_domain", "http://vpn.example.com/x"}}, scheme},
      {{{"new_domain", "ftp://vpn.example.com"}}, slash},
      {{{"new_domain", "vpn.example.com:443"}}, format},
      {{{"new_domain", "vpn_1.example.com"}}, format},
      {{{"new_domain", "vpn example.com"}}, format},
  };
  for (const auto& c : refusals) {
    RouteReply r = post("/update_domain", c.form);
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.json, said(false, c.message));
  }
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), kClientCommon);

  // The format check looks at the characters and not at the structure, so "..--" passes. Outer
  // blanks are trimmed and the case is kept. The last value is the one the files are compared
  // with.
  for (const char* accepted : {"1.2.3.4", "..--", "  VPN.Example.COM "}) {
    RouteReply r = post("/update_domain", {{"new_domain", accepted}});
    EXPECT_EQ(r.status, 200) << accepted;
    EXPECT_EQ(r.json, said(true, "Domain updated successfully"));
  }
  const std::string moved = "client\nremote VPN.Example.COM 1194\nproto udp\n";
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), moved);
  EXPECT_EQ(root().read("/root/ovpnfiles/alice.ovpn"), moved);
  EXPECT_EQ(root().read(openvpn::SERVER_CONF),
            "port 1194\nproto udp\nlocal 0.0.0.0\nexplicit-exit-notify\n");
  // No service is restarted for a new domain.
  EXPECT_TRUE(standins_->calls().empty());

  // Without the profile directory the rewrite fails, which shows how an error after the checks is
  // reported: status 500 with the cause behind a fixed prefix.
  std::filesystem::remove_all(root().path("/root/ovpnfiles"));
  RouteReply failed = post("/update_domain", {{"new_domain", "b.example"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json["message"].get<std::string>().starts_with("Error updating domain: "))
      << failed.body;
}

// Two stages judge the address: a form check of four dot-separated groups of digits, then the real
// parse. Unlike the domain, the text is not trimmed, so a blank on either side is refused.
TEST_P(ServerAddressRoutesTest, ServerAddressMustBeAnIpv4AddressAndBecomesTheEndpointHost) {
  const struct {
    Fields form;
    std::string message;
  } refusals[] = {
      {{}, "IP cannot be empty"},
      {{{"new_ip", ""}}, "IP cannot be empty"},
      {{{"new_ip", "10.0.0"}}, "Invalid IP format"},
      {{{"new_ip", " 10.0.0.1"}}, "Invalid IP format"},
      {{{"new_ip", "10.0.0.1 "}}, "Invalid IP format"},
      {{{"new_ip", "10.0.0.1234"}}, "Invalid IP format"},
      // The form passes, the address does not parse: nothing is written.
      {{{"new_ip", "999.999.999.999"}},
       "Error updating server IP: '999.999.999.999' is not an IPv4 address"},
      {{{"new_ip", "۱.۲.۳.۴"}}, "Error updating server IP: '۱.۲.۳.۴' is not an IPv4 address"},
  };
  for (const auto& c : refusals) {
    RouteReply r = post("/update_server_ip", c.form);
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.json, said(false, c.message));
  }
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), kClientCommon);

  RouteReply done = post("/update_server_ip", {{"new_ip", "203.0.113.7"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json, said(true, "Server IP updated successfully"));
  const std::string moved = "client\nremote 203.0.113.7 1194\nproto udp\n";
  // The new address takes the place of the host in the remote line; the port behind it stays 1194.
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), moved);
  EXPECT_EQ(root().read("/root/ovpnfiles/alice.ovpn"), moved);

  // Here a failed rewrite answers 400, where the domain route answers 500.
  std::filesystem::remove(root().path(openvpn::CLIENT_COMMON));
  RouteReply failed = post("/update_server_ip", {{"new_ip", "203.0.113.8"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(failed.json["message"].get<std::string>().starts_with("Error updating server IP: "))
      << failed.body;
}

// The route itself asks only for digits. Conversion and range are left to the operation behind it,
// so a sign or a blank gets the general message and 80 gets the one about the range.
TEST_P(ServerAddressRoutesTest, PortTextsAreDigitsAndTheOperationsJudgeTheRange) {
  for (const char* route : {"/update_openvpn_port", "/update_panel_port"}) {
    for (const Fields& form : {Fields{}, Fields{{"new_port", ""}}, Fields{{"new_port", " 2053"}},
                               Fields{{"new_port", "-2053"}}, Fields{{"new_port", "20a3"}}}) {
      RouteReply r = post(route, form);
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.json, said(false, "Invalid port number"));
    }
  }
  const std::string openvpn_range = "Port must be between 1024 and 65535";
  const std::string panel_range = "Port must be 443 or between 1024 and 65535";
  const struct {
    const char* route;
    const char* port;
    int status;
    std::string message;
  } cases[] = {
      {"/update_openvpn_port", "443", 400, openvpn_range},
      {"/update_openvpn_port", "80", 400, openvpn_range},
      {"/update_openvpn_port", "65536", 400, openvpn_range},
      {"/update_openvpn_port", "²", 400,
       "Error updating OpenVPN port: invalid literal for int() with base 10: '²'"},
      {"/update_panel_port", "80", 500, panel_range},
      {"/update_panel_port", "65536", 500, panel_range},
      {"/update_openvpn_port", "08443", 200,
       "OpenVPN port and protocol options updated successfully"},
      {"/update_openvpn_port", "۲۰۵۳", 200,
       "OpenVPN port and protocol options updated successfully"},
      {"/update_panel_port", "443", 200, "Port updated successfully. Service is restarting..."},
      {"/update_panel_port", "08443", 200, "Port updated successfully. Service is restarting..."},
  };
  // The rows share one server, so their order counts: the last accepted OpenVPN port is 2053 and
  // the last panel port 8443, and those are the values read below.
  for (const auto& c : cases) {
    RouteReply r = post(c.route, {{"new_port", c.port}});
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.port;
    EXPECT_EQ(r.json, said(c.status == 200, c.message)) << c.route << " " << c.port;
  }
  // The endpoint host is read back on the way, which pins the listen address.
  EXPECT_EQ(root().read(openvpn::SERVER_CONF),
            "port 2053\nproto udp\nlocal 0.0.0.0\nexplicit-exit-notify\n");
  EXPECT_EQ(root().read(openvpn::CLIENT_COMMON), "client\nremote old.example 2053\nproto udp\n");
  // The number is written and not the typed text, so the leading zero of 08443 is gone.
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE), "[Service]\nEnvironment=PANEL_PORT=8443\n");
  // The settings route reports the new port at once, before the panel has been restarted.
  EXPECT_EQ(call("GET", "/get_server_settings", admin()).json["panel_port"], 8443);

  // Moves the clock far enough for the restarts that the two accepted panel changes left waiting.
  timeutil::advance(4);
  core::wait_for_panel_restarts();
  std::vector<std::string> restarts;
  for (const auto& c : standins_->calls("systemctl")) restarts.push_back(c.line());
  // Each accepted change adds its own calls and a refused one adds none. OpenVPN restarts and
  // daemon-reload run during the request; the panel's restarts come last because they wait for the
  // clock, so the reply can still be sent.
  EXPECT_EQ(restarts,
            (std::vector<std::string>{"systemctl restart openvpn-server@server.service",
                                      "systemctl restart openvpn-server@server.service",
                                      "systemctl daemon-reload", "systemctl daemon-reload",
                                      "systemctl restart tarvocore.service",
                                      "systemctl restart tarvocore.service"}));
}

// Without the unit (a trial run) the panel port cannot be moved: told so, nothing changed, no
// restart.
TEST_P(ServerAddressRoutesTest, ThePanelPortChangeRefusesWithoutTheUnit) {
  // The fixture has already written the unit, so it is taken away here, with the application
  // running.
  std::filesystem::remove(root().path(core::PANEL_UNIT_FILE));
  RouteReply r = post("/update_panel_port", {{"new_port", "2053"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, said(false,
                         "The panel does not run as tarvocore.service; install it with "
                         "./scripts/install to change this here."));
  // The refusal must not leave a new unit behind.
  EXPECT_FALSE(root().exists(core::PANEL_UNIT_FILE));
  // A restart scheduled by mistake would still be waiting, so the clock is moved on before the
  // recorded calls are checked.
  timeutil::advance(10);
  core::wait_for_panel_restarts();
  EXPECT_TRUE(standins_->calls().empty());
}

TARVO_ON_BOTH_ENGINES(ServerAddressRoutesTest);

}  // namespace
}  // namespace tarvo::app::testing
