// The edit dialog's data route on both engines, through the panel's web application on
// loopback: 404 before 403, the user's values with its active state against the test clock,
// the owner's protocol scope whoever asks, the online nodes narrowed by a sub-admin's server
// keys, and the user's own nodes by name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace edit_form_data_pg {
namespace {

// Replies compare without regard to key order.
using Json = nlohmann::json;
using testing::RouteReply;

constexpr int64_t GB = 1073741824;
constexpr int64_t MB = 1048576;

class UserEditFormDataTest : public testing::UserRouteTest {
 protected:
  RouteReply details(const Json& session, const std::string& name) {
    return call("GET", "/get_user_details_for_edit/" + name, session);
  }
  int64_t node(const std::string& name, const std::string& status, int order) {
    core::Node row;
    row.name = name;
    row.ip_address = "127.0.0.1";
    row.status = status;
    row.display_order = order;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  int64_t profile(std::optional<int> node_id) {
    core::TunnelProfile row;
    row.name = "p";
    row.address = "t.example";
    row.node_id = node_id;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, row); }));
    return row.id;
  }
  static std::vector<std::string> names(const Json& nodes) {
    std::vector<std::string> out;
    for (const Json& n : nodes) out.push_back(n["name"].get<std::string>());
    return out;
  }
};

TEST_P(UserEditFormDataTest, UnknownNamesAnswer404BeforeOwnershipIsTested) {
  expect_lookup_before_ownership("GET", "/get_user_details_for_edit/", {}, "User not found",
                                 "Permission denied");
}

TEST_P(UserEditFormDataTest, UserValuesAndTheOwnersScope) {
  int64_t shop = sub_admin([](core::SubAdmin& s) {
    s.allow_l2tp = false;
    s.allow_singbox = false;
    s.allowed_wg_instances = R"(["wg2", "wg3"])";
    s.allowed_singbox_inbounds = "{not json";
  });
  timeutil::DateTime now = timeutil::now_local();
  user("dan", shop, [&](core::User& u) {
    u.expiry_date = timeutil::add_seconds(now, 86400 * 3);
    u.data_limit = 12.5;
    u.download_bytes = std::nullopt;
    u.upload_bytes = 5;
    u.first_connection_at = now;  // 12:00:00.25
    u.allowed_nodes = "1, 2";
    u.enable_l2tp = true;
    u.l2tp_password = "pw1";
    u.allowed_singbox_inbounds = R"(["vless-in"])";
  });
  user("eve", std::nullopt, [](core::User& u) { u.allowed_nodes = ""; });

  // The main admin editing a sub-admin's user gets that sub-admin's permissions.
  RouteReply reply = details(admin(), "dan");
  ASSERT_EQ(reply.status, 200) << reply.json.dump();
  EXPECT_EQ(reply.json.size(), 7u);
  const Json& dan = reply.json["user"];
  EXPECT_EQ(dan, Json::parse(R"({
    "username": "dan", "expiry_date": "2024-03-23", "max_clients": 1, "data_limit": 12.5,
    "data_limit_unit": "GB", "download_bytes": 0, "upload_bytes": 5, "is_active": true,
    "activation_type": "fixed_date", "pending_activation_days": null,
    "first_connection_at": "2024-03-20T12:00:00.250000", "notes": "", "allowed_nodes": ["1", " 2"],
    "enable_l2tp": true, "l2tp_password": "pw1", "enable_cisco": false, "cisco_password": null,
    "enable_wg1": false, "wg1_ip": null, "wg1_public_key": null, "enable_openvpn": true,
    "allowed_wg_instances": "[]", "enable_singbox": false,
    "allowed_singbox_inbounds": "[\"vless-in\"]"})"));
  EXPECT_EQ(reply.json["allowed_protocols"], Json::parse(R"({
    "openvpn": true, "l2tp": false, "cisco": true, "wg1": true,
    "allowed_wg_instances": ["wg2", "wg3"], "singbox": false, "allowed_singbox_inbounds": []})"));
  EXPECT_EQ(reply.json["allowed_wg_instances_scope"], Json::parse(R"(["wg2", "wg3"])"));
  EXPECT_EQ(reply.json["allowed_singbox_inbounds_scope"], Json::array());

  // The owner itself sees the same.
  RouteReply own = details(seller(shop), "dan");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.json["allowed_protocols"], reply.json["allowed_protocols"]);

  // No owner: everything allowed, no lists.
  reply = details(admin(), "eve");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json["user"]["allowed_nodes"], Json::array());
  EXPECT_EQ(reply.json["allowed_protocols"], Json::parse(R"({
    "openvpn": true, "l2tp": true, "cisco": true, "wg1": true, "allowed_wg_instances": null,
    "singbox": true, "allowed_singbox_inbounds": null})"));
  EXPECT_TRUE(reply.json["allowed_wg_instances_scope"].is_null());
  EXPECT_TRUE(reply.json["allowed_singbox_inbounds_scope"].is_null());
}

TEST_P(UserEditFormDataTest, ActiveStateAgainstTheClock) {
  timeutil::DateTime now = timeutil::now_local();
  struct Case {
    const char* name;
    std::function<void(core::User&)> edit;
    bool active;
  };
  const Case cases[] = {
      {"expiry equal to now", [&](core::User& u) { u.expiry_date = now; }, false},
      {"expiry a second ahead",
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 1); }, true},
      {"hold run out, reason kept",
       [&](core::User& u) {
         u.disabled_until = timeutil::add_seconds(now, -1);
         u.disable_reason = "MANUAL_DISABLE";
       },
       true},
      {"hold ahead, no reason",
       [&](core::User& u) { u.disabled_until = timeutil::add_seconds(now, 60); }, false},
      {"10 GB used exactly",
       [](core::User& u) {
         u.data_limit = 10;
         u.download_bytes = 10 * GB - 7;
         u.upload_bytes = 7;
       },
       false},
      {"10 GB less one byte",
       [](core::User& u) {
         u.data_limit = 10;
         u.download_bytes = 10 * GB - 1;
       },
       true},
      {"10 MB used exactly",
       [](core::User& u) {
         u.data_limit = 10;
         u.data_limit_unit = "MB";
         u.upload_bytes = 10 * MB;
       },
       false},
      {"lower-case mb counts as GB",
       [](core::User& u) {
         u.data_limit = 10;
         u.data_limit_unit = "mb";
         u.upload_bytes = 20 * MB;
       },
       true},
      {"zero limit",
       [](core::User& u) {
         u.data_limit = 0;
         u.upload_bytes = 100 * GB;
       },
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "u" + std::to_string(i++);
    user(name, std::nullopt, c.edit);
    RouteReply reply = details(admin(), name);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["user"]["is_active"], c.active);
  }
  // The clock moves past an expiry.
  user("later", std::nullopt,
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 30); });
  EXPECT_EQ(details(admin(), "later").json["user"]["is_active"], true);
  timeutil::use_manual_clock(kTestEpoch + 30);
  EXPECT_EQ(details(admin(), "later").json["user"]["is_active"], false);
}

TEST_P(UserEditFormDataTest, NodeChoicesFollowTheSubAdminsServers) {
  int64_t four = node("four", "online", 2);
  int64_t twelve = node("twelve", "online", 1);
  int64_t gone = node("gone", "offline", 0);
  node("other", "online", 3);
  int64_t seven = profile(static_cast<int>(four));
  int64_t main_profile = profile(std::nullopt);
  auto key = [](const char* prefix, int64_t id, const char* tail = "") {
    return std::string(prefix) + std::to_string(id) + tail;
  };
  const std::vector<std::string> all = {"twelve", "four", "other"};

  // The main admin: every online node in display order, offline ones never, even when named.
  user("own", std::nullopt, [&](core::User& u) { u.allowed_nodes = std::to_string(gone); });
  EXPECT_EQ(names(details(admin(), "own").json["all_nodes"]), all);

  struct Case {
    const char* name;
    std::optional<std::string> allowed_servers;
    std::vector<std::string> nodes;
    bool logged = false;
  };
  const Case cases[] = {
      {"no list", std::nullopt, all},
      {"empty list text", "", all},
      {"node_config", Json::array({key("node_config_", twelve)}).dump(), {"twelve"}},
      {"node_config with a tail",
       Json::array({key("node_config_", twelve, "_x")}).dump(),
       {"twelve"}},
      {"node_tunnel through its profile",
       Json::array({key("node_tunnel_", seven)}).dump(),
       {"four"}},
      {"tunnels without a node",
       Json::array({key("node_tunnel_", 99999), key("node_tunnel_", main_profile)}).dump(),
       {}},
      {"other keys",
       R"(["node_config_x", "main_config_0", "main_tunnel_3", "multi_server_0"])",
       {}},
      {"an offline node", Json::array({key("node_config_", gone)}).dump(), {}},
      {"both forms, display order",
       Json::array({key("node_tunnel_", seven), key("node_config_", twelve)}).dump(),
       {"twelve", "four"}},
      {"not JSON", "[node_config_1", {}, true},
      {"not a list", "5", {}, true},
      {"a key that is not text", "[4]", {}, true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t shop = sub_admin([&](core::SubAdmin& s) { s.allowed_servers = c.allowed_servers; });
    std::string name = "s" + std::to_string(i++);
    user(name, shop);
    size_t lines_before = panel_log().size();
    RouteReply reply = details(seller(shop), name);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(names(reply.json["all_nodes"]), c.nodes);
    std::string log = panel_log().substr(lines_before);
    EXPECT_EQ(log.find("Error parsing sub_admin allowed servers in edit: ") != std::string::npos,
              c.logged)
        << log;
  }
  // Each choice carries id, name and status.
  Json choices = details(admin(), "own").json["all_nodes"];
  EXPECT_EQ(choices[0], Json({{"id", twelve}, {"name", "twelve"}, {"status", "online"}}));
  // The user's own nodes come by name whatever their state; pieces that name none are left out.
  user("spread", std::nullopt, [&](core::User& u) {
    u.allowed_nodes = std::to_string(gone) + ", " + std::to_string(four) + ",x,,99999";
  });
  EXPECT_EQ(details(admin(), "spread").json["user_nodes"],
            Json({{{"id", gone}, {"name", "gone"}, {"status", "offline"}},
                  {{"id", four}, {"name", "four"}, {"status", "online"}}}));
  EXPECT_EQ(details(admin(), "own").json["user_nodes"],
            Json({{{"id", gone}, {"name", "gone"}, {"status", "offline"}}}));
}

TARVO_ON_BOTH_ENGINES(UserEditFormDataTest);

}  // namespace
}  // namespace edit_form_data_pg
}  // namespace tarvo::app
