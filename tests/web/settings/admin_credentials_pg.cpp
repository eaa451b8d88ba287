// The main admin's credential routes over HTTP on both engines: the panel's unit under the
// temporary root, the recording systemctl and the restart on the manual clock.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "core/panel_restart.hpp"
#include "core/panel_unit.hpp"
#include "support/user_route_fixture.hpp"
#include "web/request/csrf.hpp"
#include "web/settings/admin_credentials.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;
using testing::Fields;
using testing::RouteReply;

const std::string kOldDigest = crypto::sha256_hex("old-pass");
const std::string kUnit =
    "[Service]\nEnvironment=PANEL_PORT=8090\nEnvironment=ADMIN_USERNAME=admin\n"
    "Environment=ADMIN_PASSWORD=old-pass\nExecStart=/usr/local/bin/tarvocore\n";

class AdminCredentialsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    admin_credentials_ = {"admin", kOldDigest};
    root().write(core::PANEL_UNIT_FILE, kUnit, 0644);
  }
  void before_stop() override {
    timeutil::advance(10);
    core::wait_for_panel_restarts();
  }
  std::string unit() { return root().read(core::PANEL_UNIT_FILE); }
  static json flashes(const char* category, const char* message) {
    return json::array({json::array({category, message})});
  }
  // The stored change restarts the panel: nothing before the second has passed, then the
  // reload and the restart.
  void expect_restart() {
    timeutil::advance(0.75);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(standins_->calls("systemctl").empty());
    timeutil::advance(0.25);
    core::wait_for_panel_restarts();
    Lines lines;
    for (const auto& c : standins_->calls("systemctl")) lines.push_back(c.line());
    EXPECT_EQ(lines, (Lines{"systemctl daemon-reload", "systemctl restart tarvocore.service"}));
  }
};

TEST_P(AdminCredentialsTest, NameChangeKeepsThePasswordInForceAsItsDigest) {
  RouteReply r = call("POST", "/change_username", admin(), {{"new_username", "Ädmin_2"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login");
  EXPECT_EQ(r.session["_flashes"],
            flashes("success", "Admin username changed! Panel will reload with new credentials."));
  EXPECT_EQ(unit(),
            "[Service]\nEnvironment=PANEL_PORT=8090\nEnvironment=ADMIN_USERNAME=Ädmin_2\n"
            "Environment=ADMIN_PASSWORD=" +
                kOldDigest + "\nExecStart=/usr/local/bin/tarvocore\n");
  EXPECT_EQ(root().mode(core::PANEL_UNIT_FILE), 0600);
  expect_restart();
}

TEST_P(AdminCredentialsTest, PasswordChangeWritesTheDigestAndTheRunningName) {
  root().write(core::PANEL_UNIT_FILE, "[Service]\nEnvironment=ADMIN_PASSWORD=old-pass\n");
  RouteReply r = call("POST", "/change_password", admin(),
                      {{"new_password", "n3w pass%"}, {"confirm_password", "n3w pass%"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login");
  EXPECT_EQ(r.session["_flashes"],
            flashes("success", "Password changed! Panel will reload with new credentials."));
  // The unit lacked a name line: the running name is added at the end of [Service].
  EXPECT_EQ(unit(), "[Service]\nEnvironment=ADMIN_PASSWORD=" + crypto::sha256_hex("n3w pass%") +
                        "\nEnvironment=ADMIN_USERNAME=admin\n");
  expect_restart();
}

TEST_P(AdminCredentialsTest, RefusedInputChangesNothing) {
  struct Case {
    const char* path;
    Fields form;
    const char* message;
  } cases[] = {
      {"/change_username", {{"new_username", ""}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_username", {{"new_username", "a\tb"}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_username", {{"new_username", "a\nb"}}, web::USERNAME_REFUSED_MESSAGE},
      // Names the service manager would split or rewrite.
      {"/change_username", {{"new_username", "new admin"}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_username", {{"new_username", "\"admin\""}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_username", {{"new_username", "a\\b"}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_username", {{"new_username", "100%"}}, web::USERNAME_REFUSED_MESSAGE},
      {"/change_password",
       {{"new_password", ""}, {"confirm_password", ""}},
       web::PASSWORD_REFUSED_MESSAGE},
      {"/change_password",
       {{"new_password", "a\nb"}, {"confirm_password", "a\nb"}},
       web::PASSWORD_REFUSED_MESSAGE},
      {"/change_password",
       {{"new_password", "a"}, {"confirm_password", "b"}},
       web::PASSWORDS_DIFFER_MESSAGE},
      {"/change_password",
       {{"new_password", "a\n"}, {"confirm_password", "b"}},
       web::PASSWORDS_DIFFER_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.form[0].second);
    RouteReply r = call("POST", c.path, admin(), c.form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/");
    EXPECT_EQ(r.session["_flashes"], flashes("error", c.message));
  }
  // A form without the field is the request layer's 400.
  EXPECT_EQ(call("POST", "/change_username", admin(), {{"x", "y"}}).status, 400);
  EXPECT_EQ(call("POST", "/change_password", admin(), {{"new_password", "y"}}).status, 400);
  EXPECT_EQ(unit(), kUnit);
  timeutil::advance(5);
  core::wait_for_panel_restarts();
  EXPECT_TRUE(standins_->calls("systemctl").empty());
}

TEST_P(AdminCredentialsTest, OnlyTheMainAdminsPostsReachTheUnit) {
  const Fields form = {{"new_username", "bob"}};
  for (const char* path : {"/change_username", "/change_password"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call("GET", path, admin()).status, 405);
    RouteReply seller_reply = call("POST", path, seller(sub_admin()), form);
    EXPECT_EQ(seller_reply.status, 302);
    EXPECT_EQ(seller_reply.location, "/login");
    EXPECT_EQ(seller_reply.session["_flashes"],
              flashes("error", "You do not have permission to access this page."));
    EXPECT_EQ(call("POST", path, nullptr, form).status, 302);
    // Without the CSRF token the request never reaches the view.
    RouteReply no_token = send("POST", path, admin(), "new_username=bob", kForm, false);
    EXPECT_EQ(no_token.session["_flashes"], flashes("error", web::CSRF_FORM_MESSAGE));
  }
  EXPECT_EQ(unit(), kUnit);

  // A unit that cannot be read: the generic server error, no flash, no restart.
  std::filesystem::remove(root().path(core::PANEL_UNIT_FILE));
  std::filesystem::create_directory(root().path(core::PANEL_UNIT_FILE));
  RouteReply broken = call("POST", "/change_username", admin(), form);
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.session.is_null() || !broken.session.contains("_flashes"));
  timeutil::advance(5);
  core::wait_for_panel_restarts();
  EXPECT_TRUE(standins_->calls("systemctl").empty());
}

// Without the unit (a trial run) neither credential can be changed: told so, before the fields
// are judged, and nothing written or restarted.
TEST_P(AdminCredentialsTest, WithoutTheUnitBothChangesRefuse) {
  std::filesystem::remove(root().path(core::PANEL_UNIT_FILE));
  const Fields name = {{"new_username", "bob"}};
  const Fields password = {{"new_password", "a"}, {"confirm_password", "b"}};
  for (const auto& [path, form] :
       {std::pair{"/change_username", name}, std::pair{"/change_password", password}}) {
    SCOPED_TRACE(path);
    RouteReply r = call("POST", path, admin(), form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/");
    EXPECT_EQ(r.session["_flashes"],
              flashes("error",
                      "The panel does not run as tarvocore.service; install it with "
                      "./scripts/install to change this here."));
  }
  EXPECT_FALSE(root().exists(core::PANEL_UNIT_FILE));
  timeutil::advance(5);
  core::wait_for_panel_restarts();
  EXPECT_TRUE(standins_->calls("systemctl").empty());
}

TEST_P(AdminCredentialsTest, RoutesLiveUnderTheCustomAdminPath) {
  restart(R"({"custom_admin_path_enabled": true, "custom_admin_path": "/hidden/"})");
  RouteReply r = call("POST", "/hidden/change_username", admin(), {{"new_username", "bob"}});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/hidden/login");
  EXPECT_NE(unit().find("Environment=ADMIN_USERNAME=bob\n"), std::string::npos);
  expect_restart();
}

TARVO_ON_BOTH_ENGINES(AdminCredentialsTest);

}  // namespace
}  // namespace tarvo::app
