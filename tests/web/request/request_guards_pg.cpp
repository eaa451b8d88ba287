/*
 * Checks which requests the guards refuse: on a subscription port those for anything but end-user
 * paths, and the root path while the custom admin path is switched on. The decision draws on three
 * sources that the tests set up: the settings file under the temporary root, the sub-admin rows in
 * the database, and the panel port from the environment or the unit file. The environment belongs
 * to the whole process, so the fixture sets `PANEL_PORT` before each test and removes it
 * afterwards.
 */
#include "web/request/request_guards.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "db/schema.hpp"
#include "http/error.hpp"
#include "support/db_engines.hpp"

namespace tarvo::web {
namespace {

class RequestGuardsTest : public testing::EngineTest {
 protected:
  // A skip in the base SetUp only leaves that function, so it has to be asked for here before the
  // database is used.
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), core::user_tables());
    ::setenv("PANEL_PORT", "8090", 1);
  }
  void TearDown() override {
    ::unsetenv("PANEL_PORT");
    EngineTest::TearDown();
  }

  // The counter gives each row a name of its own. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void add_sub_admin(std::optional<int> subscription_port, std::optional<int> panel_port) {
    core::SubAdmin row;
    row.username = "s" + std::to_string(++made_);
    row.password_hash = "x";
    row.subscription_port = subscription_port;
    row.panel_port = panel_port;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::sub_admins().insert(uow, row); }));
  }

  // True when the request is refused with 404.
  bool blocked(const std::string& host, const std::string& path, uint16_t arrival = 0,
               uint16_t local = 0) {
    // The guard can refuse in two ways: a returned answer counts whatever its status, a thrown
    // error only when it is a 404. With both ports left at 0 the Host header decides.
    http::Request request;
    request.path = path;
    request.arrival_port = arrival;
    request.local_port = local;
    if (!host.empty()) request.headers.add("Host", host);
    try {
      return restrict_access_on_subscription_port(request, database()).has_value();
    } catch (const http::HttpError& e) {
      return e.status() == 404;
    }
  }

  int made_ = 0;
};

// Port 2096 comes from the settings and 2097 from a sub-admin's row. A Host without a usable port
// restricts nothing: the colons in `[::1]` belong to the address, and `abc` is no number.
TEST_P(RequestGuardsTest, SubscriptionPortsShowOnlyEndUserPaths) {
  root().write("/root/settings.json", R"({"subscription_port": 2096})");
  add_sub_admin(2097, std::nullopt);
  add_sub_admin(2099, 2099);  // also a panel port: never restricted
  struct Case {
    std::string host;
    std::string path;
    bool blocked;
  };
  const Case cases[] = {
      {"panel.example:2096", "/sub/abc/user", false},
      {"panel.example:2096", "/control/login", true},
      {"panel.example:2096", "/r/shop-1", true},
      {"panel.example:2096", "/API/v1/users", true},
      {"panel.example:2096", "/download_local_backup/x", false},
      {"panel.example:2096", "/favicon.ico", false},
      {"panel.example:02096", "/login", false},  // the main setting compares as text
      {"panel.example:2097", "/login", true},
      {"panel.example:02097", "/login", true},  // a sub-admin's port compares as a number
      {"panel.example:2099", "/login", false},
      {"panel.example:8090", "/login", false},
      {"panel.example", "/login", false},
      {"[::1]", "/login", false},
      {"panel.example:abc", "/login", false},
      {"", "/login", false},
  };
  for (const Case& c : cases) EXPECT_EQ(blocked(c.host, c.path), c.blocked) << c.host << c.path;
}

// The port a redirect brought the connection from beats the Host header; a connection that
// reached the listening port itself (a proxy on this host, say) is taken at its Host header.
TEST_P(RequestGuardsTest, TheArrivalPortOfARedirectBeatsTheHostHeader) {
  // The setting is a string here and a number in the other tests; both forms work. An arrival port
  // that differs from the local one marks a redirect: 2096 against 8090 is refused although Host
  // says 8090, while 8091 against 8090 passes although Host says 2096. With equal ports, Host
  // decides.
  root().write("/root/settings.json", R"({"subscription_port": "2096"})");
  EXPECT_TRUE(blocked("panel.example:8090", "/login", 2096, 8090));
  EXPECT_FALSE(blocked("panel.example:8090", "/login", 8090, 8090));
  EXPECT_TRUE(blocked("panel.example:2096", "/login", 8090, 8090));
  EXPECT_FALSE(blocked("panel.example:2096", "/sub/abc/user", 8090, 8090));
  EXPECT_FALSE(blocked("panel.example:2096", "/login", 8091, 8090));
}

// SetUp has set the variable, so it must go first or the unit file would not be consulted. The
// file's own `PANEL_PORT=2096` beats `--port 1`; 2096 is then panel and subscription port at once
// and stays open. Once the unit names port 9000, 2096 is a subscription port only and /login is
// refused.
TEST_P(RequestGuardsTest, TheUnitFileGivesThePanelPortWithoutTheEnvironment) {
  ::unsetenv("PANEL_PORT");
  root().write("/root/settings.json", R"({"subscription_port": 2096})");
  EXPECT_THROW(core::get_current_panel_port(), core::PanelPortError);
  root().write(core::PANEL_UNIT_FILE,
               "[Service]\nEnvironment=\"TZ=x\" PANEL_PORT=2096\nExecStart=/x --port 1\n");
  EXPECT_EQ(core::get_current_panel_port(), 2096);
  EXPECT_FALSE(blocked("h:2096", "/login"));
  root().write(core::PANEL_UNIT_FILE, "[Service]\nExecStart=/usr/bin/tarvocore --port 9000\n");
  EXPECT_EQ(core::get_current_panel_port(), 9000);
  EXPECT_TRUE(blocked("h:2096", "/login"));
  // The port is kept between requests, yet a rewrite of the same size and a removal are seen.
  root().write(core::PANEL_UNIT_FILE, "[Service]\nExecStart=/usr/bin/tarvocore --port 9001\n");
  EXPECT_EQ(core::get_current_panel_port(), 9001);
  std::filesystem::remove(root().path(core::PANEL_UNIT_FILE));
  EXPECT_THROW(core::get_current_panel_port(), core::PanelPortError);
}

// The guard signals a refusal by throwing, so a plain return means the request may go on. The
// settings are rewritten halfway, and the new value has to take effect on the next call.
TEST_P(RequestGuardsTest, CustomPathSwitchHidesTheRoot) {
  auto refused = [](const std::string& path) {
    http::Request request;
    request.path = path;
    try {
      enforce_custom_path_protection(request);
      return false;
    } catch (const http::HttpError& e) {
      return e.status() == 404;
    }
  };
  root().write("/root/settings.json", R"({"custom_admin_path_enabled": true})");
  EXPECT_TRUE(refused("/"));
  EXPECT_FALSE(refused("/control"));
  root().write("/root/settings.json", R"({"custom_admin_path_enabled": false})");
  EXPECT_FALSE(refused("/"));
}

TARVO_ON_BOTH_ENGINES(RequestGuardsTest);

}  // namespace
}  // namespace tarvo::web
