// The creation of a sub-admin over the REST API on both engines over loopback: every refusal of
// the body in its order (nothing stored, no firewall command, no router rebuild), a creation with
// every key and one with none, the forwards of both ports onto the panel's port, and the
// failures that take the 500 path.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/sub_admin_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

class ApiSubAdminCreateTest : public testing::SubAdminApiTest {
 protected:
  RouteReply create(const std::string& body, const std::string& key = "main-key") {
    return api("POST", "/api/v1/sub_admins", body, key);
  }
  // Counts in a unit of work of its own, so the number comes from the database and not from
  // anything the test holds.
  int64_t sub_admin_count() {
    db::UnitOfWork uow(database());
    return core::sub_admins().count(uow);
  }
};

TEST_P(ApiSubAdminCreateTest, EveryRefusalInItsOrderChangesNothing) {
  // This one row supplies the collisions in the table below: the name "shop", the path "taken" and
  // the subscription port 9100. It is also the reason the final count is 1 and not 0.
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.panel_path = "taken";
    s.subscription_port = 9100;
  });
  const std::string key = sub_admin_key(shop);
  // Clears what the setup may have recorded, so that the empty check at the end speaks for the
  // creation requests alone.
  standins_->clear_calls();
  // Leaves the object open after the password and closes it behind the addition, so the addition
  // must be empty or begin with a comma. For example, with("") gives a complete body with the two
  // required keys, and a path or port is judged with the name and password already in order.
  const auto with = [](const std::string& more) {
    return R"({"username": "new", "password": "pw")" + more + "}";
  };
  // Several rows carry a second fault that belongs to a later check, and the expected message
  // shows which check came first. "name taken" also has the path "a/b", yet answers 409 for the
  // name; "path taken" also has the port "x", yet answers for the path. "a system port" pairs 22
  // with the panel port "x" and still gets the 409 of port 22, so the subscription port is judged
  // completely before the panel port is even parsed. Dropping the second fault from such a row
  // would lose the proof of order.
  expect_refusals(
      [&](const std::string& body) { return create(body); },
      {
          {"no body", "{}", 400, "Username and password are required."},
          {"null", "null", 400, "the body must be a JSON object"},
          {"empty password", R"({"username": "new", "password": ""})", 400,
           "Username and password are required."},
          {"empty name", R"({"username": "", "password": "pw"})", 400,
           "Username and password are required."},
          {"name taken", R"({"username": "shop", "password": "pw", "panel_path": "a/b"})", 409,
           "A sub-admin with this username already exists."},
          {"path with a slash", with(R"(, "panel_path": "a/b")"), 400,
           "Panel path must be a single segment. Slash is not allowed."},
          {"path too short", with(R"(, "panel_path": "ab")"), 400,
           "Panel path must be 3-80 characters and only contain a-z, 0-9, dash or underscore."},
          {"path reserved", with(R"(, "panel_path": "Admin")"), 400,
           "This panel path is reserved. Choose another path."},
          {"path taken", with(R"(, "panel_path": "taken", "subscription_port": "x")"), 400,
           "This panel path is already used by another sub-admin."},
          {"letters for a port", with(R"(, "subscription_port": "x", "panel_port": 22)"), 400,
           "Invalid subscription port"},
          {"a fraction in text", with(R"(, "subscription_port": "80.5")"), 400,
           "Invalid subscription port"},
          {"a system port", with(R"(, "subscription_port": 22, "panel_port": "x")"), 409,
           "Subscription Port Error: Port 22 is reserved system port."},
          {"beyond the range", with(R"(, "subscription_port": 99999)"), 409,
           "Subscription Port Error: Validation error: Port must be between 1 and 65535."},
          {"below the range", with(R"(, "subscription_port": -1)"), 409,
           "Subscription Port Error: Validation error: Port must be between 1 and 65535."},
          {"another's port", with(R"(, "subscription_port": " 9100 ")"), 409,
           "Subscription Port Error: Port 9100 is already taken by sub-admin 'shop' (Sub)."},
          {"a list for the panel port", with(R"(, "subscription_port": 9001, "panel_port": [1])"),
           400, "Invalid panel port"},
          {"the panel's port", with(R"(, "panel_port": 8090)"), 409,
           "Panel Port Error: This port is currently used as Main Panel Port."},
          {"the same two ports", with(R"(, "subscription_port": "9001", "panel_port": 9001)"), 400,
           "Subscription and Panel ports cannot be the same."},
          {"too many decimals", with(R"(, "total_usage_quota_gb": 10.555)"), 400,
           "total_usage_quota_gb cannot have more than 2 decimal places."},
          {"a negative quota", with(R"(, "total_usage_quota_gb": "-1")"), 400,
           "total_usage_quota_gb must be a positive number (e.g. 10 or 0.5)."},
          {"a fraction for a port", with(R"(, "subscription_port": 9001.5)"), 400,
           "Invalid subscription port"},
          {"a boolean for a port", with(R"(, "panel_port": true)"), 400, "Invalid panel port"},
          {"a word for the servers", with(R"(, "allowed_servers": "all")"), 400,
           "allowed_servers must be a list of server keys"},
          {"an object for the servers", with(R"(, "allowed_servers": {"a": 1})"), 400,
           "allowed_servers must be a list of server keys"},
          {"a list in the servers", with(R"(, "allowed_servers": [["main_config_0"]])"), 400,
           "allowed_servers must be a list of server keys"},
          {"a switch that is none", with(R"(, "allow_openvpn": "x7")"), 400,
           "allow_openvpn must be true or false"},
          {"a number for a switch", with(R"(, "allow_wg1": 2)"), 400,
           "allow_wg1 must be true or false"},
          {"a text for the instances", with(R"(, "allowed_wg_instances": "wg2")"), 400,
           "allowed_wg_instances must be a list of names"},
          // A value of the wrong type or form is the client's own error, named.
          {"no such day", with(R"(, "expiry_date": "2025-02-30")"), 400,
           "expiry_date must be a day in the form YYYY-MM-DD"},
          {"another date form", with(R"(, "expiry_date": "07/03/2025")"), 400,
           "expiry_date must be a day in the form YYYY-MM-DD"},
          {"a number for the date", with(R"(, "expiry_date": 20250307)"), 400,
           "expiry_date must be a day in the form YYYY-MM-DD"},
          {"letters for a price", with(R"(, "price_per_gb": "abc")"), 400,
           "price_per_gb must be a number of 0 or more"},
          {"a list for the balance", with(R"(, "wallet_balance": [1])"), 400,
           "wallet_balance must be a number"},
          {"a fraction for the user limit", with(R"(, "max_users_limit": 2.5)"), 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"words for the user limit", with(R"(, "max_users_limit": "lots")"), 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a negative user limit", with(R"(, "max_users_limit": "-1")"), 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a boolean for the user limit", with(R"(, "max_users_limit": true)"), 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a limit beyond the column", with(R"(, "max_users_limit": 3000000000)"), 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a text for the switch", with(R"(, "is_active": "yes")"), 400,
           "is_active must be true or false"},
          {"null for the mode", with(R"(, "allocation_mode": null)"), 400,
           "allocation_mode must be text"},
          {"a number for the path", with(R"(, "panel_path": 7)"), 400, "panel_path must be text"},
          {"a number for the password", R"({"username": "new", "password": 12345})", 400,
           "password must be text"},
          {"a number for the name", R"({"username": 7, "password": "pw"})", 400,
           "username must be text"},
      });
  // A sub-admin's key, whatever the body.
  RouteReply refused = create(with(""), key);
  // The body is one the main key could create a sub-admin with, so the 403 can come from nothing
  // but the key.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  // Not a JSON object: the client's error; not declared JSON: the request layer's refusal;
  // declared JSON that does not parse: the API's own.
  EXPECT_EQ(create("[1]").status, 400);
  // The same message as for the null body in the table: text that parses but is no object is told
  // apart from text that does not parse.
  EXPECT_EQ(create("[1]").json,
            json({{"success", false}, {"message", "the body must be a JSON object"}}));
  // The body "{}" sent as JSON gets 400 for the missing name, as the first row of the table shows.
  // Here the content type alone turns the answer into 415, before the keys are looked at.
  EXPECT_EQ(send_with_key("/api/v1/sub_admins", "main-key", "POST", "{}", "text/plain").status,
            415);
  EXPECT_EQ(create("{").status, 400);
  EXPECT_EQ(create("{").json, json({{"success", false}, {"message", "Request body must be JSON"}}));

  // The seeded "shop" is the one row left, after all the refusals above.
  EXPECT_EQ(sub_admin_count(), 1);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
  // Nearly all the refused bodies use the name "new", so an audit line written too early would
  // turn up under it.
  EXPECT_TRUE(actions_of("new").empty());
}

// Values arrive in the loose forms a client may send and must be stored and answered in one normal
// form. The path "  /Shop_1/ " becomes "shop_1": blanks and outer slashes go and letters are
// lowered, while an inner slash as in "a/b" is refused. The port "9002" is read from text and
// 9001.0 passes as a whole number, where 9001.5 is refused. The unknown key "ignored" does no
// harm.
TEST_P(ApiSubAdminCreateTest, ACreationWithEveryKeyStoresItAndForwardsBothPorts) {
  RouteReply reply = create(R"({"username": " shop ", "password": "s3cret",
      "panel_path": "  /Shop_1/ ", "subscription_port": "9002", "panel_port": 9001.0,
      "total_usage_quota_gb": "10.5", "expiry_date": "2025-3-7",
      "allowed_wg_instances": [" wg2 ", "wg1", "", "wg2", 7],
      "allowed_singbox_inbounds": [" vless-in ", ""],
      "allowed_servers": ["main_config_0", "node_config_2"],
      "notes": "زیرمجموعه", "max_users_limit": " 25 ", "allocation_mode": "credit",
      "price_per_gb": "2.5", "wallet_balance": 100, "currency_unit": "USD",
      "allow_openvpn": "yes", "allow_l2tp": null, "allow_cisco": 0, "is_active": false,
      "ignored": 1})");
  // Fatal, because the lines below read the row that a failed creation would not have stored.
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::optional<core::SubAdmin> row = stored("shop");  // trimmed
  ASSERT_TRUE(row);
  // The whole answer is compared, so a key added to or dropped from it fails here. created_at is
  // an exact instant, which holds only while the fixture's clock stands still. A switch sent as
  // null reads as false (allow_l2tp), whereas one left out is true (allow_wg1).
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"message", "Sub-admin created successfully and ports configured."},
                              {"sub_admin",
                               {{"id", row->id},
                                {"username", "shop"},
                                {"is_active", false},
                                {"expiry_date", "2025-03-07"},
                                {"max_users_limit", 25},
                                {"total_usage_quota_gb", 10.5},
                                {"total_data_used_bytes", 0},
                                {"quota_exceeded", false},
                                {"notes", "زیرمجموعه"},
                                {"created_at", "2024-03-20T12:00:00.250000"},
                                {"user_count", 0},
                                {"allowed_servers", {"main_config_0", "node_config_2"}},
                                {"subscription_port", 9002},
                                {"panel_port", 9001},
                                {"panel_path", "shop_1"},
                                {"allocation_mode", "credit"},
                                {"price_per_gb", 2.5},
                                {"wallet_balance", 100.0},
                                {"currency_unit", "USD"},
                                {"allow_openvpn", true},
                                {"allow_l2tp", false},
                                {"allow_cisco", false},
                                {"allow_wg1", true},
                                {"allowed_wg_instances", {"wg2", "wg2", "7"}},
                                {"allow_singbox", true},
                                {"allowed_singbox_inbounds", {"vless-in"}}}}}));
  // Traces the list " wg2 ", "wg1", "", "wg2", 7: blanks are trimmed, the empty entry and "wg1"
  // are dropped, the repeated "wg2" stays twice and the number becomes text. The column holds JSON
  // text with a space after each comma, so the comparison is of the exact string.
  EXPECT_EQ(row->allowed_wg_instances, R"(["wg2", "wg2", "7"])");
  EXPECT_EQ(row->allowed_servers, R"(["main_config_0", "node_config_2"])");
  EXPECT_EQ(row->notes, "زیرمجموعه");
  // The hash is tested by its method prefix and by verifying the password against it, not against
  // a fixed string.
  EXPECT_TRUE(row->password_hash.starts_with("scrypt:32768:8:1$"));
  EXPECT_TRUE(crypto::check_password_hash(row->password_hash, "s3cret"));
  // Searches the raw body, so the clear password would be found under whatever key it appeared.
  EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);
  // The day "2025-3-7" is accepted without leading zeros and stored as midnight of that day.
  EXPECT_EQ(row->expiry_date, (timeutil::DateTime{2025, 3, 7, 0, 0, 0, 0}));
  EXPECT_EQ(actions_of("shop"),
            std::vector<std::string>{"CREATE: Created sub-admin via API. Mode: credit"});

  // The subscription port first, then the panel port, each onto the panel's port; one rebuild.
  EXPECT_EQ(firewall_lines_of(9002),
            (std::vector<std::string>{
                "ufw delete allow 9002/tcp",
                "iptables -t nat -A PREROUTING -p tcp --dport 9002 -j REDIRECT --to-port 8090",
                "iptables -t nat -A OUTPUT -o lo -p tcp --dport 9002 -j REDIRECT --to-port 8090",
                "iptables -I INPUT -p tcp --dport 9002 -j ACCEPT"}));
  // Port 9001 gets the same four commands; their text is spelled out once, for 9002.
  EXPECT_EQ(firewall_lines_of(9001).size(), 4u);
  std::vector<std::string> lines = standins_->lines();
  // Compares positions in the full command record: the last command of 9002 must stand before the
  // first of 9001, so the two ports are handled one after the other and not interleaved.
  EXPECT_LT(std::find(lines.begin(), lines.end(), firewall_lines_of(9002).back()),
            std::find(lines.begin(), lines.end(), "ufw delete allow 9001/tcp"));
  // Saving comes last, after the rules of both ports are in place; saved any earlier, the later
  // rules would be missing from what is kept.
  EXPECT_EQ(lines.back(), "netfilter-persistent save");
  EXPECT_EQ(router_applies_, 1);
}

// Empty forms of a value count as no value: the port 0, the port "", the quota 0, the date "" and
// the path "" are all stored as null, and the price "" as 0. This is where 0 parts from -1, which
// the refusal table rejects as out of range.
TEST_P(ApiSubAdminCreateTest, ACreationWithTheLeastStoresTheDefaultsAndMovesNoForward) {
  // The unit names no panel port: logged, and the creation stands.
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
  RouteReply reply = create(R"({"username": "min", "password": "pw", "panel_path": "",
      "subscription_port": 0, "panel_port": "", "total_usage_quota_gb": 0,
      "allowed_servers": null, "price_per_gb": "", "expiry_date": ""})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  // value() throws when the row is missing, so the field checks never run on an empty optional.
  const core::SubAdmin row = stored("min").value();
  EXPECT_EQ(row.subscription_port, std::nullopt);
  EXPECT_EQ(row.panel_port, std::nullopt);
  EXPECT_EQ(row.panel_path, std::nullopt);
  EXPECT_EQ(row.total_usage_quota_gb, std::nullopt);
  EXPECT_EQ(row.expiry_date, std::nullopt);
  EXPECT_EQ(row.allowed_servers, "[]") << "no server keys: the empty list";
  EXPECT_EQ(row.allowed_wg_instances, "[]");
  EXPECT_EQ(row.allowed_singbox_inbounds, "[]");
  // None of these switches is in the body, and an absent switch means allowed; sending null
  // instead would store false, as the creation with every key shows.
  EXPECT_TRUE(row.is_active && row.allow_openvpn && row.allow_l2tp && row.allow_cisco &&
              row.allow_wg1 && row.allow_singbox);
  EXPECT_EQ(row.allocation_mode, "standard");
  EXPECT_EQ(row.currency_unit, "TOMAN");
  EXPECT_EQ(row.price_per_gb, 0.0);
  EXPECT_EQ(row.max_users_limit, std::nullopt);
  EXPECT_EQ(reply.json["sub_admin"]["allowed_servers"], json::array());
  // With neither port set there is nothing to forward, so no command is run and the router is not
  // rebuilt.
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
  // The panel's port is looked up even though this sub-admin has no ports, and the failed lookup
  // ends in the log, not in the answer.
  EXPECT_NE(panel_log().find("API: Failed to set iptables for new sub-admin: Error reading service "
                             "file: "),
            std::string::npos);

  // Absent lists store "[]"; a whole number for the user limit is stored as it is.
  reply = create(R"({"username": "min2", "password": "pw", "max_users_limit": 40})");
  // Stops here on failure, since the next lines dereference the stored row directly.
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(stored("min2")->allowed_servers, "[]");
  EXPECT_EQ(stored("min2")->max_users_limit, 40);
  EXPECT_EQ(actions_of("min2"),
            std::vector<std::string>{"CREATE: Created sub-admin via API. Mode: standard"});
}

// The TEST_P bodies above do not run until the suite is instantiated, which this line does.
TARVO_ON_BOTH_ENGINES(ApiSubAdminCreateTest);

}  // namespace
}  // namespace tarvo::app
