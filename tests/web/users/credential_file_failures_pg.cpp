// The main server's L2TP secrets file and Cisco password file that cannot be written, on both
// engines through the web application on loopback: every route that enables, renews or edits a
// user still stores it and says, beside what it did, that the two files were left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using testing::Fields;
using testing::RouteReply;

const std::string kSecretsFileLeft =
    "L2TP could not be updated: the main server's L2TP secrets file did not take the change (the "
    "panel's log says why).";
const std::string kPasswordFileLeft =
    "Cisco could not be updated: the main server's Cisco password file did not take the change "
    "(the panel's log says why).";
// The one message the pages show: what was done, then each failure, a full stop giving way to
// the semicolon after it.
const std::string kBothFilesLeft =
    kSecretsFileLeft.substr(0, kSecretsFileLeft.size() - 1) + "; " + kPasswordFileLeft;

class CredentialFileFailureTest : public testing::UserRouteTest {
 protected:
  static constexpr const char* kFilesKey = "main-key";
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    // A folder where each file should be: every rewrite of them fails.
    std::filesystem::create_directories(root().path(l2tp_cisco::L2TP_CHAP_SECRETS_PATH));
    std::filesystem::create_directories(root().path(l2tp_cisco::CISCO_OCPASSWD_PATH));
  }
  // A user of every protocol of the two files, held off for a day when `held`.
  void make_user(const std::string& name, bool held) {
    user(name, std::nullopt, [&](core::User& u) {
      u.enable_openvpn = true;
      u.enable_l2tp = true;
      u.l2tp_password = "l2tp-pass";
      u.enable_cisco = true;
      u.cisco_password = "cisco-pass";
      if (held) {
        u.disable_reason = "MANUAL_DISABLE";
        u.disabled_until = timeutil::add_days(timeutil::now_local(), 1);
      }
    });
  }
};

TEST_P(CredentialFileFailureTest, EnableRenewAndEditTellTheFilesLeftBehind) {
  const Fields form = {{"enable_openvpn", "on"},         {"enable_l2tp", "on"},
                       {"l2tp_password", "l2tp-pass"},   {"enable_cisco", "on"},
                       {"cisco_password", "cisco-pass"}, {"notes", "edited"}};
  struct Case {
    const char* route;
    bool held;  // the user is disabled before the call
    std::function<RouteReply(const std::string&)> call;
    std::string done;  // the message before the failures
  };
  const Case cases[] = {
      {"panel toggle", true,
       [&](const std::string& name) {
         return post_json("/toggle_user_status/" + name, admin(), R"({"isActive": true})");
       },
       "Enabled"},
      {"API toggle", true,
       [&](const std::string& name) {
         return send_with_key("/api/v1/users/" + name + "/toggle", kFilesKey, "POST");
       },
       "User enabled"},
      {"renewal", true,
       [&](const std::string& name) { return send("POST", "/renew_user/" + name, admin()); },
       "User 'renewal' renewed for 1 month(s)"},
      {"panel edit", false,
       [&](const std::string& name) { return call("POST", "/edit_user/" + name, admin(), form); },
       "User updated"},
      {"API edit", false,
       [&](const std::string& name) {
         return send_with_key("/api/v1/users/" + name, kFilesKey, "PUT", R"({"notes": "edited"})",
                              "application/json");
       },
       "User updated"},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string name = c.done.starts_with("User 'renewal'") ? std::string("renewal")
                                                                  : "u" + std::to_string(++made);
    make_user(name, c.held);
    RouteReply reply = c.call(name);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["message"], c.done + "; " + kBothFilesLeft);
    EXPECT_EQ(reply.json["warnings"], nlohmann::json::array({kSecretsFileLeft, kPasswordFileLeft}));
    core::User row = reload(name);
    EXPECT_EQ(row.disabled_until, std::nullopt) << "stored all the same";
    EXPECT_TRUE(row.enable_l2tp);
  }
  EXPECT_NE(panel_log().find("Error managing local L2TP user u1: "), std::string::npos);
}

// A user switched off by an edit is taken out of both files: a file that keeps its lines is told
// once, although the edit both wrote and removed them.
TEST_P(CredentialFileFailureTest, AnEditThatSwitchesTheUserOffTellsEachFileOnce) {
  make_user("alice", false);
  RouteReply reply = send_with_key("/api/v1/users/alice", kFilesKey, "PUT",
                                   R"({"is_disabled": true})", "application/json");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["warnings"], nlohmann::json::array({kSecretsFileLeft, kPasswordFileLeft}));
  EXPECT_TRUE(reload("alice").disabled_until.has_value());
}

// A disable that the two files refuse is stored all the same and told as the enable is.
TEST_P(CredentialFileFailureTest, ADisableTellsTheFilesLeftBehind) {
  struct Case {
    const char* name;
    std::function<RouteReply(const std::string&)> call;
    std::string done;
  };
  const Case cases[] = {
      {"paneloff",
       [&](const std::string& name) {
         return post_json("/toggle_user_status/" + name, admin(), R"({"isActive": false})");
       },
       "Disabled"},
      {"apioff",
       [&](const std::string& name) {
         return send_with_key("/api/v1/users/" + name + "/toggle", kFilesKey, "POST");
       },
       "User disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_user(c.name, false);
    RouteReply reply = c.call(c.name);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true);
    EXPECT_EQ(reply.json["message"], c.done + "; " + kBothFilesLeft);
    EXPECT_EQ(reply.json["warnings"], nlohmann::json::array({kSecretsFileLeft, kPasswordFileLeft}));
    EXPECT_TRUE(reload(c.name).disabled_until.has_value()) << "stored all the same";
    EXPECT_EQ(panel_log().find("User '" + std::string(c.name) + "' fully disabled."),
              std::string::npos);
  }
}

TARVO_ON_BOTH_ENGINES(CredentialFileFailureTest);

}  // namespace
}  // namespace tarvo::app
