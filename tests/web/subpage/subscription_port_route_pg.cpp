// The main subscription port through the web application on both engines: the settings file,
// the panel's unit file for the panel port (the listening port without it), and recording stand-ins
// for iptables, ufw, netfilter-persistent and apt-get, so that the clearing and the redirect are
// seen in order.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using AnyOrder = nlohmann::json;

AnyOrder said(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

const AnyOrder kRemoved = said(true, "Subscription port removed. Links will use panel port.");
const char* kUnit = "/etc/systemd/system/tarvocore.service";

// Each test starts with a unit file naming 8090 and with PANEL_PORT absent from the environment,
// so the 8090 in the expected replies comes from the unit.
class SubscriptionPortRouteTest : public UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.push_back("apt-get");
    return names;
  }
  void before_start() override {
    ::unsetenv("PANEL_PORT");
    root().write(kUnit, "[Service]\nEnvironment=PANEL_PORT=8090\n");
  }
  // nullopt sends the form without new_port, while an empty string sends the field with no text.
  // They are different requests, and both must count as a removal.
  RouteReply submit(const std::optional<std::string>& port) {
    Fields form;
    if (port) form.emplace_back("new_port", *port);
    return call("POST", "/update_subscription_port", admin(), form);
  }
  pyjson::Json stored() { return pyjson::loads(root().read("/root/settings.json")); }
  // The firewall command lines that name `port`.
  std::vector<std::string> touching(const std::string& port) {
    std::vector<std::string> out;
    for (const std::string& line : standins_->lines()) {
      // The leading space ties the match to the start of an argument: 2096/tcp is not found in
      // 12096/tcp. With the /tcp ending the iptables rules stay out, as they write the port as
      // --dport 2096.
      if (line.find(" " + port) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_P(SubscriptionPortRouteTest, MovingThePortClearsTheOldOneAndRedirectsTheNewOne) {
  RouteReply set = submit("2096");
  EXPECT_EQ(set.json, said(true, "Subscription port set to 2096. Traffic redirected to 8090."));
  EXPECT_EQ(stored()["subscription_port"], "2096");
  // The vector also pins the order. The delete is run although no earlier port was stored, so a
  // leftover rule for the port is gone before the new one is added.
  EXPECT_EQ(touching("2096/tcp"),
            (std::vector<std::string>{"ufw delete allow 2096/tcp", "ufw allow 2096/tcp"}));
  EXPECT_EQ(standins_->calls("apt-get").size(), 1u);

  // The same port again: no availability test, rebuilt once.
  standins_->clear_calls();
  EXPECT_EQ(submit("2096").status, 200);
  EXPECT_EQ(standins_->calls("iptables").size(), 6u);  // three listings, three rules

  standins_->clear_calls();
  EXPECT_EQ(submit("2097").json,
            said(true, "Subscription port set to 2097. Traffic redirected to 8090."));
  EXPECT_EQ(touching("2096/tcp"), (std::vector<std::string>{"ufw delete allow 2096/tcp"}));
  EXPECT_EQ(stored()["subscription_port"], "2097");

  // Three ways to ask for removal: the panel port itself, no field at all, and an empty field.
  for (const std::optional<std::string>& removal :
       {std::optional<std::string>("8090"), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    // Each round puts the key back, since the round before removed it and the check for its
    // absence would otherwise prove nothing.
    root().write("/root/settings.json", R"({"subscription_port": "2097"})");
    RouteReply r = submit(removal);
    EXPECT_EQ(r.json, kRemoved);
    EXPECT_FALSE(stored().contains("subscription_port"));
  }
}

// A trial run without the unit redirects to the port the panel listens on.
TEST_P(SubscriptionPortRouteTest, WithoutTheUnitTheListeningPortIsTheTarget) {
  std::filesystem::remove(root().path(kUnit));
  ::setenv("PANEL_PORT", "2053", 1);
  // Sent while PANEL_PORT is set; it is unset straight afterwards so that later tests in this
  // process do not inherit 2053.
  RouteReply set = submit("2096");
  ::unsetenv("PANEL_PORT");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.json, said(true, "Subscription port set to 2096. Traffic redirected to 2053."));
  EXPECT_EQ(stored()["subscription_port"], "2096");
  const std::vector<std::string> lines = standins_->lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "iptables -t nat -A PREROUTING -p tcp --dport 2096 -j REDIRECT --to-port 2053"),
      lines.end());
}

TEST_P(SubscriptionPortRouteTest, RefusedPortsChangeNothing) {
  root().write("/root/settings.json", R"({"subscription_port": "2096"})");
  sub_admin([](core::SubAdmin& s) { s.panel_port = 9001; });
  struct Case {
    const char* port;
    int status;
    const char* message;
  };
  // 400 is for text that is no port in range: a space or a trailing letter is refused, not trimmed
  // down to 2097. 409 is for well-formed ports that are reserved or taken, 9001 by the sub-admin
  // created above.
  const Case cases[] = {
      {" 2097", 400, "Invalid port number"},
      {"2097a", 400, "Invalid port number"},
      {"-5", 400, "Invalid port number"},
      {"0", 400, "Invalid port number"},
      {"70000", 400, "Invalid port number"},
      {"22", 409, "Port 22 is reserved system port."},
      {"12770", 409, "Port 12770 is reserved system port."},
      {"9001", 409, "Port 9001 is already taken by sub-admin 'seller1' (Panel)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    RouteReply r = submit(std::string(c.port));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, said(false, c.message));
  }
  EXPECT_EQ(root().read("/root/settings.json"), R"({"subscription_port": "2096"})");
  EXPECT_TRUE(standins_->calls().empty());

  // Without a panel port nothing changes, not even for a removal.
  root().write(kUnit, "[Service]\n");
  // An empty port is a removal that succeeds in the first test. Here the unit is present but names
  // no port, so the route stops before it runs any tool.
  RouteReply unknown = submit(std::string());
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.json, said(false, "Could not determine panel port."));
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(SubscriptionPortRouteTest, AFailedRedirectIsReportedAfterTheSave) {
  // The failure falls between the two ufw calls of a normal run: the delete has been made, the
  // allow is not reached, and the saved setting stays.
  standins_->reply_to("iptables", {"-I", "INPUT"}, {.status = 1});
  RouteReply r = submit("2096");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json, said(false, "Settings saved but failed to update iptables rules."));
  EXPECT_EQ(stored()["subscription_port"], "2096");
  EXPECT_EQ(standins_->calls("ufw").size(), 1u);  // the clearing's delete only
  EXPECT_EQ(
      call("POST", "/update_subscription_port", seller(sub_admin()), {{"new_port", "1"}}).status,
      302);
}

TARVO_ON_BOTH_ENGINES(SubscriptionPortRouteTest);

}  // namespace
}  // namespace tarvo::app::testing
