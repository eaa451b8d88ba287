// The REST API's reads over all users through the web application on both engines, over
// loopback, with the main admin's key and sub-admins' keys: the detailed list (its grouping by
// owner, the 41-member records, one status copy, the whole-reply failure) and the statistics
// (each condition at its boundary under the manual clock, the scope, the three resolvers).
#include <gtest/gtest.h>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"
#include "users/data_record.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// Both units are binary, and the limit cases below are worked out in them: 1.5 GB is 1.5 *
// 1073741824 = 1610612736 bytes.
constexpr int64_t kMB = 1048576;
constexpr int64_t kGB = 1073741824;

class ApiUsersReadTest : public testing::UserRouteTest {
 protected:
  // The inactive key stands in the settings yet must be refused with the same reply as a key that
  // appears nowhere, so a caller cannot tell the two apart.
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true},
                                  {"key": "old-key", "is_active": false}]})");
  }
  // Builds the expected record from the stored row and the live statuses at the moment of the
  // call. The comparison holds only if neither has changed since the request was answered.
  json record_of(const std::string& name) {
    const auto snapshot = users::user_status_snapshot();
    return json(users::get_user_data_dict(reload(name), &snapshot));
  }
  // A status other than 200 is reported with its body but does not stop the test: the caller still
  // gets the reply's JSON, and its own checks then fail as well.
  json stats(const std::string& key = "main-key") {
    RouteReply reply = send_with_key("/api/v1/users/stats", key);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json;
  }
};

TEST_P(ApiUsersReadTest, TheKeyGuardsEveryRead) {
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  // The key made for this account is itself in order; it is the disabled owner that turns the
  // request down, hence a message of its own in the table below.
  const int64_t closed = sub_admin("closed", [](core::SubAdmin& s) { s.is_active = false; });
  const std::string closed_key = sub_admin_key(closed);
  struct Case {
    // Borrowed, not owned: the last row points into closed_key, which therefore has to outlive the
    // table.
    const char* key;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"", 401, "API key is missing"},
      {"old-key", 403, "Invalid or inactive API key"},
      {"nobodys-key", 403, "Invalid or inactive API key"},
      {closed_key.c_str(), 403, "Associated sub-admin account is disabled."},
  };
  for (const char* path : {"/api/v1/users/list_all", "/api/v1/users/stats"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " with '" + c.key + "'");
      RouteReply reply = send_with_key(path, c.key);
      EXPECT_EQ(reply.status, c.status);
      // The whole object is compared, so a refusal that carried any member besides these two would
      // fail here.
      EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
    }
    EXPECT_EQ(send_with_key(path, key).status, 200);
  }
}

TEST_P(ApiUsersReadTest, ListAllGroupsUsersByOwner) {
  EXPECT_EQ(
      send_with_key("/api/v1/users/list_all", "main-key").json,
      json(
          {{"success", true}, {"main_admin_users", json::array()}, {"sub_admins", json::array()}}));
  const int64_t shop = sub_admin("shop");
  // Neither this sub-admin nor the disabled one after it gets a user: both must still appear as
  // groups with an empty list instead of being left out.
  const int64_t idle = sub_admin("idle");
  const int64_t closed = sub_admin("closed", [](core::SubAdmin& s) { s.is_active = false; });
  user("first");
  // Creation alternates between owners (main, shop, main, shop), so a listing that only gathered
  // neighbouring rows would split the groups.
  user("mine1", shop, [](core::User& u) {
    u.l2tp_password = "l2tp-secret";
    u.allowed_wg_instances = R"(["wg2"])";
    u.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
  });
  user("list_all");  // the fixed path wins over a user of that name
  // An owner id that names no row (PostgreSQL's foreign key refuses one).
  if (engine() == db::Engine::sqlite) user("orphan", 9999);
  user("mine2", shop,
       [](core::User& u) { u.disabled_until = timeutil::add_days(timeutil::now_local(), 2); });
  // The first number is the one that comes back as active_connections. The second entry names no
  // stored user and must add nothing to the reply.
  users::set_user_live_status("mine1", {2, 0});
  users::set_user_live_status("stranger", {5, 0});

  RouteReply reply = send_with_key("/api/v1/users/list_all", "main-key");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json& r = reply.json;
  ASSERT_EQ(r["main_admin_users"].size(), 2u);
  EXPECT_EQ(r["main_admin_users"][0], record_of("first"));
  EXPECT_EQ(r["main_admin_users"][1]["username"], "list_all");
  // No live status was set for this user: the member is still present, as 0.
  EXPECT_EQ(r["main_admin_users"][0]["active"], 0);
  // Comparing whole arrays also fixes the order: shop, idle, closed is the order of creation and
  // the reverse of the alphabet, so sorting the owners by name would fail.
  EXPECT_EQ(r["sub_admins"],
            json::array(
                {{{"sub_admin_id", shop},
                  {"sub_admin_username", "shop"},
                  {"users", {record_of("mine1"), record_of("mine2")}}},
                 {{"sub_admin_id", idle}, {"sub_admin_username", "idle"}, {"users", json::array()}},
                 {{"sub_admin_id", closed},
                  {"sub_admin_username", "closed"},
                  {"users", json::array()}}}));
  const json& mine1 = r["sub_admins"][0]["users"][0];
  // The count catches a member added to or dropped from the record. The comparison with record_of
  // could miss that, since its expected side would change along with the builder.
  EXPECT_EQ(mine1.size(), 41u);
  EXPECT_EQ(mine1["active_connections"], 2);
  EXPECT_EQ(mine1["is_expired"], true);
  EXPECT_EQ(mine1["l2tp_password"], "l2tp-secret");
  // The column holds JSON text; the reply must carry it as a real array, not as a string with
  // brackets in it.
  EXPECT_EQ(mine1["allowed_wg_instances"], json::array({"wg2"}));
  // This is mine2, whose hold ends two days from now: a running hold makes the user inactive
  // without any expiry.
  EXPECT_EQ(r["sub_admins"][0]["users"][1]["is_active"], false);
  EXPECT_EQ(reply.body.find("orphan"), std::string::npos)
      << "a missing owner lists the user nowhere";
  // Written as every JSON reply: keys sorted, one line.
  pyjson::DumpOptions written;
  written.separators = pyjson::Separators{",", ":"};
  written.sort_keys = true;
  // The parsed reply is written again with these options and must match the received text byte for
  // byte, closing newline included. Unsorted keys or a blank after a separator would show up here.
  EXPECT_EQ(reply.body, pyjson::dumps(reply.in_order(), written) + "\n");

  // A sub-admin's key: its own users, flat; one without users an empty list.
  EXPECT_EQ(send_with_key("/api/v1/users/list_all", sub_admin_key(shop)).json,
            json({{"success", true}, {"users", {record_of("mine1"), record_of("mine2")}}}));
  EXPECT_EQ(send_with_key("/api/v1/users/list_all", sub_admin_key(idle)).json,
            json({{"success", true}, {"users", json::array()}}));
}

// One user's list that is not JSON (a hand edit) is given as none: every user is listed.
TEST_P(ApiUsersReadTest, OneUnreadableListIsGivenAsNoneAndEveryUserIsListed) {
  user("fine");
  // The text opens a list and never closes it, so parsing this one column fails while the rest of
  // the row is in order.
  user("broken", std::nullopt, [](core::User& u) { u.allowed_singbox_inbounds = "[not json"; });
  RouteReply reply = send_with_key("/api/v1/users/list_all", "main-key");
  EXPECT_EQ(reply.status, 200);
  // Fatal on purpose, as the lines below index both entries.
  ASSERT_EQ(reply.json["main_admin_users"].size(), 2u) << reply.body;
  EXPECT_EQ(reply.json["main_admin_users"][0]["username"], "fine");
  EXPECT_EQ(reply.json["main_admin_users"][1]["username"], "broken");
  EXPECT_EQ(reply.json["main_admin_users"][1]["allowed_singbox_inbounds"], json::array());
  EXPECT_EQ(panel_log().find("\"fine\""), std::string::npos) << "no reply body is logged";
}

TEST_P(ApiUsersReadTest, StatsConditionsAtTheirBoundaries) {
  // The clock is manual and stands still until the test moves it, so this value is the same "now"
  // the requests are judged by and the one-second cases are exact.
  const auto now = timeutil::now_local();
  // Returns an edit for user(). The inner lambda copies its values because it runs after this call
  // has returned, when references to the parameters would dangle.
  const auto limit = [](double amount, std::optional<std::string> unit, int64_t down, int64_t up) {
    return [=](core::User& u) {
      u.data_limit = amount;
      u.data_limit_unit = unit;
      u.download_bytes = down;
      u.upload_bytes = up;
    };
  };
  // Expiry and hold against now.
  user("expires_now", std::nullopt, [&](core::User& u) { u.expiry_date = now; });
  // One second after now is not yet expired; together with the case above this pins the rule to
  // expiry <= now.
  user("expires_next_second", std::nullopt,
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 1); });
  // Only the date is given, so the time is 00:00:00 today: an expiry day has run out from its
  // first moment, not at its end.
  user("expired_at_midnight", std::nullopt, [&](core::User& u) {
    u.expiry_date = timeutil::DateTime{now.year, now.month, now.day};
  });
  // Counted under both expired and disabled, which is why the groups below add up to more than the
  // users outside the active ones.
  user("held_and_expired", std::nullopt, [&](core::User& u) {
    u.expiry_date = timeutil::add_days(now, -3);
    u.disabled_until = timeutil::add_days(now, 1);
  });
  // The opposite edge to expiry: a hold that ends exactly now is over, and this user counts as
  // active. Only an end later than now still holds.
  user("hold_ends_now", std::nullopt, [&](core::User& u) { u.disabled_until = now; });
  user("hold_ends_next_second", std::nullopt,
       [&](core::User& u) { u.disabled_until = timeutil::add_seconds(now, 1); });
  // Limits at and below their byte counts.
  user("mb_at_limit", std::nullopt, limit(10, "MB", 10 * kMB - 100, 100));
  // One byte short of 10485760 stays under the limit, whereas the case above reaches it exactly,
  // and only when its 100 uploaded bytes are added to the download.
  user("mb_below_limit", std::nullopt, limit(10, "MB", 10 * kMB - 1, 0));
  // The fraction has to survive the conversion to bytes: this count equals 1.5 GB exactly, so a
  // limit rounded up to 2 GB would leave the user out.
  user("gb_fraction_at_limit", std::nullopt, limit(1.5, "GB", 1610612736, 0));
  user("gb_below_limit", std::nullopt, limit(10, "GB", 10 * kGB - 1, 0));
  // A limit of 0 is a limit like any other, not the absence of one: 0 used bytes already meet it.
  user("zero_limit", std::nullopt, limit(0, "MB", 0, 0));
  // Five times over its figure and still counted as active: the unit is matched by case, and "gb"
  // is not taken for "GB".
  user("lower_case_unit", std::nullopt, limit(1, "gb", 5 * kGB, 0));
  user("empty_unit", std::nullopt, limit(1, std::nullopt, 5 * kGB, 0));
  // The zeros are placeholders; the SQL below replaces the limit and the download counter with
  // NULL.
  user("no_limit_null_counters", std::nullopt, limit(0, "GB", 0, 0));
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    // NULL + 7 is NULL in SQL, so a sum taken row by row without a default would lose these 7
    // uploaded bytes from the total traffic.
    db::execute(uow,
                "UPDATE \"user\" SET data_limit = NULL, download_bytes = NULL, upload_bytes = 7 "
                "WHERE username = :u",
                {{"u", std::string("no_limit_null_counters")}});
    // Sets the column to NULL directly, so the case does not depend on what the insert stores for
    // an absent unit.
    db::execute(uow, "UPDATE \"user\" SET data_limit_unit = NULL WHERE username = :u",
                {{"u", std::string("empty_unit")}});
  }));
  users::set_user_live_status("expires_now", {1, 0});
  users::set_user_live_status("mb_below_limit", {0, 0});
  users::set_user_live_status("someone_else", {4, 0});

  json s = stats();
  EXPECT_EQ(s["total_users"], 14);
  EXPECT_EQ(s["expired_users"], 3) << "at now, at midnight today, and the held one";
  // The held and expired user, and the one whose hold ends in a second.
  EXPECT_EQ(s["disabled_users"], 2);
  EXPECT_EQ(s["data_limited_users"], 3) << "MB at limit, 1.5 GB at limit, a zero limit";
  // Active: the seven in none of those; the empty unit never limits.
  EXPECT_EQ(s["active_users"], 7);
  EXPECT_EQ(s["online_now"], 1) << "the expired online user; active 0 and strangers do not count";
  // The sum is 23106420634, well beyond 32 bits, so a counter narrowed anywhere on the way would
  // show.
  const int64_t down = 10 * kMB - 100 + 10 * kMB - 1 + 1610612736 + 10 * kGB - 1 + 5 * kGB * 2;
  EXPECT_EQ(s["total_download_bytes"], down);
  // 100 from mb_at_limit and 7 from the row whose download counter is NULL.
  EXPECT_EQ(s["total_upload_bytes"], 107);
  EXPECT_EQ(s["total_traffic_bytes"], down + 107);
  EXPECT_EQ(s["protocols"],
            json({{"openvpn", 14}, {"l2tp", 0}, {"cisco", 0}, {"wireguard", 0}, {"singbox", 0}}));

  // One second on: the next expiry has come, the next hold is over.
  timeutil::advance(1);
  s = stats();
  EXPECT_EQ(s["expired_users"], 4);
  EXPECT_EQ(s["disabled_users"], 1);
  EXPECT_EQ(s["active_users"], 7) << "one left the active users, one joined them";
}

TEST_P(ApiUsersReadTest, StatsCountOnlyTheKeysUsersAndItsResources) {
  db::UnitOfWork setup(database());
  std::vector<int64_t> node_ids;
  // Creation order, name order and display order all differ here (Zeta first, Alpha-Beta-Zeta,
  // Alpha-Zeta-Beta), so the check at the end can hold for the display order alone.
  for (auto [name, order] : {std::pair{"Zeta", 2}, std::pair{"Alpha", 1}, std::pair{"Beta", 3}}) {
    core::Node node;
    node.name = name;
    node.ip_address = "127.0.194." + std::to_string(order);
    node.display_order = order;
    core::nodes().insert(setup, node);
    // The insert fills in the id, and the vectors keep creation order: index 2 is Beta here, and
    // in the next list it is wg2.
    node_ids.push_back(node.id);
  }
  std::vector<int64_t> instance_ids;
  for (auto [name, active, is_default] :
       {std::tuple{"wg1", true, true}, std::tuple{"wg3", true, false},
        std::tuple{"wg2", true, false}, std::tuple{"wg4", false, false}}) {
    core::WireGuardInstance instance;
    instance.name = name;
    // Counted from the entries so far: wg2 comes third and gets 51820 + 2 = 51822, the port
    // expected below.
    instance.port = 51820 + static_cast<int>(instance_ids.size());
    instance.subnet = "10.8." + std::to_string(instance_ids.size()) + ".0/24";
    instance.is_active = active;
    instance.is_default = is_default;
    // Only this instance has a display name of its own; the reply for wg2 shows its plain name in
    // that place.
    if (std::string(name) == "wg3") instance.display_name = "Third";
    core::wireguard_instances().insert(setup, instance);
    instance_ids.push_back(instance.id);
  }
  std::vector<int64_t> inbound_ids;
  for (auto [tag, active] :
       {std::pair{"vless-b", true}, std::pair{"trojan-a", true}, std::pair{"off", false}}) {
    core::SingboxInbound inbound;
    inbound.tag = tag;
    // The part before the dash, so "trojan-a" gives "trojan". "off" has no dash: find returns npos
    // and substr takes the whole tag.
    inbound.type = std::string(tag).substr(0, std::string(tag).find('-'));
    inbound.listen_port = 2000 + static_cast<int>(inbound_ids.size());
    inbound.is_active = active;
    core::singbox_inbounds().insert(setup, inbound);
    inbound_ids.push_back(inbound.id);
  }
  // The helpers and requests below do not use this unit of work, so the rows must be committed
  // before they can be seen.
  setup.commit();
  const int64_t shop = sub_admin("shop", [&](core::SubAdmin& s) {
    // A node is allowed by its id and not its name: the text becomes ["node_config_N"] with Beta's
    // id for N.
    s.allowed_servers = R"(["node_config_)" + std::to_string(node_ids[2]) + R"("])";
    s.allow_wg1 = false;
    s.allowed_wg_instances = R"(["wg2"])";
    // "off" is on the list but inactive, and must be missing from the reply: being allowed does
    // not bring back a resource that is switched off.
    s.allowed_singbox_inbounds = R"(["trojan-a", "off"])";
  });
  const int64_t plain = sub_admin("plain", [](core::SubAdmin& s) {
    // The switch outranks the list: with it off, the inbound named on the next line is not given.
    s.allow_singbox = false;
    s.allowed_singbox_inbounds = R"(["trojan-a"])";
  });
  user("main_user", std::nullopt, [](core::User& u) {
    u.enable_l2tp = true;
    u.download_bytes = 1000;
  });
  user("shop_a", shop, [](core::User& u) {
    u.enable_l2tp = true;
    u.enable_cisco = true;
    u.enable_openvpn = false;
    u.expiry_date = timeutil::add_days(timeutil::now_local(), -1);
    u.download_bytes = 30;
    u.upload_bytes = 12;
  });
  user("shop_b", shop, [](core::User& u) {
    u.enable_wg1 = true;
    u.enable_singbox = true;
  });
  users::set_user_live_status("shop_a", {1, 0});
  users::set_user_live_status("main_user", {3, 0});

  json s = stats(sub_admin_key(shop));
  EXPECT_EQ(s["total_users"], 2);
  EXPECT_EQ(s["expired_users"], 1);
  EXPECT_EQ(s["active_users"], 1);
  EXPECT_EQ(s["online_now"], 1) << "the main admin's online user is outside the scope";
  EXPECT_EQ(s["total_traffic_bytes"], 42);
  // shop_a brings l2tp and cisco, shop_b openvpn, wireguard and singbox. The expired shop_a counts
  // too, as this tallies what is enabled, not who may connect.
  EXPECT_EQ(s["protocols"],
            json({{"openvpn", 1}, {"l2tp", 1}, {"cisco", 1}, {"wireguard", 1}, {"singbox", 1}}));
  EXPECT_EQ(s["allowed_resources"],
            json({{"nodes", {{{"id", node_ids[2]}, {"name", "Beta"}, {"status", "offline"}}}},
                  {"wg_instances",
                   {{{"id", instance_ids[2]},
                     {"name", "wg2"},
                     {"display_name", "wg2"},
                     {"port", 51822},
                     {"is_default", false}}}},
                  {"singbox_inbounds",
                   {{{"id", inbound_ids[1]},
                     {"tag", "trojan-a"},
                     {"type", "trojan"},
                     {"display_name", "trojan-a"},
                     {"listen_port", 2001}}}}}));

  // A sub-admin without users: zeros, its resources still listed.
  s = stats(sub_admin_key(plain));
  for (const char* key :
       {"total_users", "active_users", "expired_users", "data_limited_users", "disabled_users",
        "online_now", "total_download_bytes", "total_upload_bytes", "total_traffic_bytes"}) {
    EXPECT_EQ(s[key], 0) << key;
  }
  // No allowed servers means no nodes; an unset list is not read as permission for all of them.
  EXPECT_EQ(s["allowed_resources"]["nodes"], json::array());
  EXPECT_EQ(s["allowed_resources"]["wg_instances"].size(), 1u)
      << "allow_wg1 gives the default instance";
  EXPECT_EQ(s["allowed_resources"]["singbox_inbounds"], json::array());

  // The main key: every user and every resource, nodes in display order, the rest by name.
  s = stats();
  EXPECT_EQ(s["total_users"], 3);
  // Users are counted, not connections: main_user has three and shop_a one, which makes 2 and not
  // 4.
  EXPECT_EQ(s["online_now"], 2);
  EXPECT_EQ(s["total_download_bytes"], 1030);
  std::vector<std::string> nodes, instances, inbounds;
  for (const json& n : s["allowed_resources"]["nodes"]) nodes.push_back(n["name"]);
  for (const json& i : s["allowed_resources"]["wg_instances"]) instances.push_back(i["name"]);
  for (const json& i : s["allowed_resources"]["singbox_inbounds"]) inbounds.push_back(i["tag"]);
  EXPECT_EQ(nodes, (std::vector<std::string>{"Alpha", "Zeta", "Beta"}));
  // wg4 is inactive and absent even for the main key. The order goes by name: the display name
  // "Third" would have put wg3 first.
  EXPECT_EQ(instances, (std::vector<std::string>{"wg1", "wg2", "wg3"}));
  EXPECT_EQ(inbounds, (std::vector<std::string>{"trojan-a", "vless-b"}));
}

TARVO_ON_BOTH_ENGINES(ApiUsersReadTest);

}  // namespace
}  // namespace tarvo::app
