// The edit of a sub-admin over the REST API on both engines over loopback: every refusal in its
// order (nothing stored, no firewall command, no router rebuild), the fields, the port
// normalisation and forwards (the swap of the two ports keeps both forwarded), the switch-off
// of the account's users one by one and the switch-on with its tests, and the re-enabling
// started after the commit.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "support/sub_admin_api_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

// Quotas are stored in GB and usage in bytes, and one GB counts as 2^30 bytes here. An account
// with a quota of 1 and kGB bytes used is therefore exactly at its limit, which the activation
// tests rely on.
constexpr int64_t kGB = 1073741824;

// The tests drive the real route and then look at what it left behind: the stored row, the
// recorded firewall commands, the count of router rebuilds, the audit actions and the panel log.
// The recorded commands are cleared before an edit whose commands matter, so that set-up does not
// mix with them.
class ApiSubAdminEditTest : public testing::SubAdminApiTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  // The body goes out as raw text, so a test can send a wrong type, a list or null just as a
  // client would. The key defaults to the main admin's; a sub-admin's key is passed to see the
  // edit refused.
  RouteReply edit(int64_t id, const std::string& body, const std::string& key = "main-key") {
    return api("PUT", "/api/v1/sub_admins/" + std::to_string(id), body, key);
  }
  // Builds the exact command recorded when a port is closed in the firewall, such as "ufw delete
  // allow 9001/tcp". The port tests look it up with last_of to learn when a port was last cleared.
  static std::string ufw_clear(int port) {
    return "ufw delete allow " + std::to_string(port) + "/tcp";
  }
};

// Two accounts are enough for every refusal: "other" holds a path, a port and a name to collide
// with, and "shop" is edited. All bodies hit the same row, so one look at it afterwards shows
// whether any of them wrote something.
TEST_P(ApiSubAdminEditTest, EveryRefusalInItsOrderChangesNothing) {
  const int64_t other = sub_admin("other", [](core::SubAdmin& s) {
    // The body below asks for "Others" with a capital and is still refused, so paths are compared
    // without regard to case.
    s.panel_path = "others";
    s.panel_port = 9100;
  });
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.panel_path = "mine";
    s.is_active = false;
    // With 1 GB allowed and 1073741824 bytes used the quota is reached but not passed. Switching
    // on must already be refused at equality.
    s.total_usage_quota_gb = 1;
    s.total_data_used_bytes = kGB;
    s.notes = "kept";
  });
  const std::string key = sub_admin_key(other);
  // The row is copied before the first request, so that the comparison at the end is against what
  // was really stored and not only against the values set above.
  const core::SubAdmin before = stored(shop);
  // Whatever commands the set-up recorded are dropped here; the check for no calls further down
  // then speaks of the edits alone.
  standins_->clear_calls();
  // Several bodies carry a second fault, and the answer shows which test comes first. The taken
  // path wins over port 22, the subscription port over the panel port, the taken panel port over
  // the taken name, the name over the decimals of 1.234, and the decimals over the activation.
  // Reordering the route's checks changes the answers here.
  expect_refusals(
      [&](const std::string& body) { return edit(shop, body); },
      {
          {"another's path", R"({"panel_path": "Others", "subscription_port": 22})", 400,
           "This panel path is already used by another sub-admin."},
          {"a reserved path", R"({"panel_path": "login"})", 400,
           "This panel path is reserved. Choose another path."},
          {"a system port", R"({"subscription_port": "22", "panel_port": 9100})", 409,
           "Subscription Port Error: Port 22 is reserved system port."},
          {"beyond the range", R"({"subscription_port": 99999})", 409,
           "Subscription Port Error: Validation error: Port must be between 1 and 65535."},
          {"below the range", R"({"panel_port": -1})", 409,
           "Panel Port Error: Validation error: Port must be between 1 and 65535."},
          {"another's port", R"({"panel_port": 9100, "username": "other"})", 409,
           "Panel Port Error: Port 9100 is already taken by sub-admin 'other' (Panel)."},
          {"another's name",
           R"({"notes": "changed", "username": "other", "total_usage_quota_gb": 1.234})", 409,
           "Username already exists."},
          {"too many decimals", R"({"total_usage_quota_gb": 1.234, "is_active": true})", 400,
           "total_usage_quota_gb cannot have more than 2 decimal places."},
          {"used bytes at the quota", R"({"notes": "changed", "is_active": true})", 400,
           "Cannot activate: quota exceeded or account expired."},
          // A value of the wrong type or form is the client's own error, named.
          {"a port in letters", R"({"subscription_port": "abc"})", 400,
           "subscription_port must be a port number (1-65535)"},
          {"a port with a letter", R"({"subscription_port": "x1"})", 400,
           "subscription_port must be a port number (1-65535)"},
          {"a list for a port", R"({"panel_port": [9100]})", 400,
           "panel_port must be a port number (1-65535)"},
          {"a date in another form", R"({"expiry_date": "2025/01/02"})", 400,
           "expiry_date must be a day in the form YYYY-MM-DD"},
          {"a price in letters", R"({"price_per_gb": "cheap"})", 400,
           "price_per_gb must be a number of 0 or more"},
          {"a fraction for the user limit", R"({"max_users_limit": 2.5})", 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"words for the user limit", R"({"max_users_limit": "lots"})", 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a negative user limit", R"({"max_users_limit": -1})", 400,
           "max_users_limit must be a whole number of users from 0 to 2147483647"},
          {"a number for the name", R"({"username": 5})", 400, "username must be text"},
          {"a number for the path", R"({"panel_path": 5})", 400, "panel_path must be text"},
          {"a list for the notes", R"({"notes": ["a"]})", 400, "notes must be text"},
          {"a list for a body", R"([1])", 400, "the body must be a JSON object"},
          {"a text for a body", R"("edit")", 400, "the body must be a JSON object"},
          {"an empty list for a body", R"([])", 400, "the body must be a JSON object"},
          {"null for a body", R"(null)", 400, "the body must be a JSON object"},
          {"a word for the servers", R"({"allowed_servers": "all"})", 400,
           "allowed_servers must be a list of server keys"},
          {"an object for the servers", R"({"allowed_servers": {"a": 1}})", 400,
           "allowed_servers must be a list of server keys"},
          {"a number among the servers", R"({"allowed_servers": ["main_config_0", 1]})", 400,
           "allowed_servers must be a list of server keys"},
          {"a switch that is none", R"({"allow_l2tp": "x7"})", 400,
           "allow_l2tp must be true or false"},
          {"a list for a switch", R"({"allow_cisco": []})", 400,
           "allow_cisco must be true or false"},
          {"a word for the active flag", R"({"is_active": "yes"})", 400,
           "is_active must be true or false"},
          {"a fraction for a port", R"({"subscription_port": 9001.5})", 400,
           "subscription_port must be a port number (1-65535)"},
          {"a boolean for a port", R"({"panel_port": true})", 400,
           "panel_port must be a port number (1-65535)"},
          {"a text for the inbounds", R"({"allowed_singbox_inbounds": "a,b"})", 400,
           "allowed_singbox_inbounds must be a list of names"},
          {"a quota in words", R"({"total_usage_quota_gb": "lots"})", 400,
           "total_usage_quota_gb must be a positive number (e.g. 10 or 0.5)."},
      });
  // The same empty object succeeds with the main admin's key, so the 403 comes from the key alone.
  // A sub-admin may not edit even the account the key belongs to.
  RouteReply refused = edit(other, "{}", key);  // also for its own account
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json, json({{"success", false}, {"message", "Permission denied"}}));
  // The sum of two positive ids plus one is larger than either, so it names no account: ids 1 and
  // 2 would ask for 4.
  RouteReply missing = edit(other + shop + 1, "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json, json({{"success", false}, {"message", "Sub-admin not found"}}));
  // The body is valid JSON, but it is sent as text/plain. The content type alone leads to 415.
  EXPECT_EQ(send_with_key("/api/v1/sub_admins/" + std::to_string(shop), "main-key", "PUT", "{}",
                          "text/plain")
                .status,
            415);

  // Two of the refused bodies also held a valid change of the notes. Finding "kept" shows that a
  // refusal drops the whole edit, including the fields that were fine.
  const core::SubAdmin after = stored(shop);
  EXPECT_EQ(after.notes, "kept");
  EXPECT_EQ(after.username, "shop");
  EXPECT_EQ(after.is_active, false);
  EXPECT_EQ(after.total_usage_quota_gb, before.total_usage_quota_gb);
  EXPECT_EQ(after.max_users_limit, std::nullopt);
  // The refused ports must not reach the firewall either, since forwards are moved only once an
  // edit is committed.
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
  // Refused edits leave no audit entry under the account's name.
  EXPECT_TRUE(actions_of("shop").empty());
  // Text such as "abc" for a port must be turned away by the check that names the field, and no
  // raw conversion error may show up in the panel log.
  EXPECT_EQ(panel_log().find("invalid literal"), std::string::npos);
}

// No field is required. An empty object still runs the whole edit: the quota flag is worked out
// again, the audit entry is written and the re-enabling of waiting users is started.
TEST_P(ApiSubAdminEditTest, AnEmptyBodyCommitsAuditsAndAnswersTheRecordWithPending) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.panel_port = 9001;
    s.quota_exceeded = true;  // within its limits: the flag goes
  });
  // SUB_ADMIN_QUOTA marks a user who was held because of the account and not for a reason of its
  // own, so this user may come back once the account can serve.
  user("waiting", shop, [](core::User& u) { u.disable_reason = "SUB_ADMIN_QUOTA"; });
  standins_->clear_calls();
  RouteReply reply = edit(shop, "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json["success"], true);
  EXPECT_EQ(reply.json["message"], "Sub-admin updated successfully.");
  const json& record = reply.json["sub_admin"];
  // These are the 26 members of the list's record plus reenable_pending, which the single record
  // adds.
  EXPECT_EQ(record.size(), 27u);
  EXPECT_EQ(record["quota_exceeded"], false);
  EXPECT_EQ(record["panel_port"], 9001);
  EXPECT_EQ(record["user_count"], 1);
  // Only the presence of the member is checked, not its number. The waiting user itself is
  // followed at the end of the test until its reason is gone.
  EXPECT_TRUE(record.contains("reenable_pending"));
  EXPECT_FALSE(stored(shop).quota_exceeded);
  EXPECT_EQ(actions_of("shop"),
            std::vector<std::string>{"UPDATE: Sub-admin profile and settings updated via API."});
  // The account has panel port 9001, but the body names no port, so its forward is left alone and
  // the router is not rebuilt.
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_EQ(router_applies_, 0);
  // The re-enabling started after the commit brings the waiting user back.
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] { return !reload("waiting").disable_reason.has_value(); }, std::chrono::seconds(30)));
}

// The first edit clears fields or gives them in loose forms, and the second sets real values. Both
// go to the same account, so the second also shows that cleared fields can be filled again.
TEST_P(ApiSubAdminEditTest, TheFieldsOfTheBodyAreStored) {
  // The row starts with values other than the defaults. Without them a field the route ignored
  // would look the same as one it had cleared.
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.notes = "old";
    s.total_usage_quota_gb = 5;
    s.expiry_date = timeutil::DateTime{2030, 1, 1, 0, 0, 0, 0};
    s.allocation_mode = "credit";
    s.currency_unit = "USD";
    s.price_per_gb = 3;
  });
  const std::string old_hash = stored(shop).password_hash;
  RouteReply reply = edit(shop, R"({"password": "", "notes": null, "max_users_limit": "30",
      "total_usage_quota_gb": "", "expiry_date": "", "allowed_servers": null,
      "allowed_wg_instances": [" wg3 ", "wg1", "", 4], "allowed_singbox_inbounds": [],
      "allocation_mode": "", "price_per_gb": null, "wallet_balance": "50.5", "currency_unit": 0,
      "allow_openvpn": 0, "allow_l2tp": "no", "allow_cisco": "", "allow_wg1": null,
      "allow_singbox": "OFF"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  core::SubAdmin row = stored(shop);
  EXPECT_EQ(row.password_hash, old_hash);
  EXPECT_EQ(row.notes, std::nullopt);
  // The limit was sent as the text "30" and is stored as a number; whole numbers are accepted in
  // either form.
  EXPECT_EQ(row.max_users_limit, 30);
  EXPECT_EQ(row.total_usage_quota_gb, std::nullopt);
  EXPECT_EQ(row.expiry_date, std::nullopt);
  EXPECT_EQ(row.allowed_servers, "[]") << "no server keys: the empty list";
  // Names are trimmed and numbers become text, so " wg3 " is stored as "wg3" and 4 as "4". The
  // entry "wg1" is left out of the list; that instance has its own switch, allow_wg1.
  EXPECT_EQ(row.allowed_wg_instances, R"(["wg3", "4"])");
  EXPECT_EQ(row.allowed_singbox_inbounds, "[]");
  EXPECT_EQ(row.allocation_mode, "standard");
  // The price was 3 before. A null does not leave it as it was and does not store null, but sets
  // it to 0.
  EXPECT_EQ(row.price_per_gb, 0.0);
  EXPECT_EQ(row.wallet_balance, 50.5);
  // The value 0 is no currency name and replaces USD with the default unit.
  EXPECT_EQ(row.currency_unit, "TOMAN");
  // The body mixes forms of off, among them the number 0, null, and words in lower and upper case.
  // One joint check suffices, since a single switch left on makes it fail.
  EXPECT_FALSE(row.allow_openvpn || row.allow_l2tp || row.allow_cisco || row.allow_wg1 ||
               row.allow_singbox)
      << "\"no\" and \"OFF\" are off";
  // The column holds the list as JSON text, while the reply must carry a real JSON array.
  EXPECT_EQ(reply.json["sub_admin"]["allowed_servers"], json::array());

  // A rename (the same name again needs no look-up), a new password and an expiry day.
  reply = edit(shop, R"({"username": "shop2", "password": "n3w", "expiry_date": "2031-2-3",
                         "total_usage_quota_gb": 7.25})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  row = stored(shop);
  EXPECT_EQ(row.username, "shop2");
  // The password is checked through the hash function, because the row holds only a hash and never
  // the text that was sent.
  EXPECT_TRUE(crypto::check_password_hash(row.password_hash, "n3w"));
  // Month and day may come without a leading zero: "2031-2-3" is stored as 3 February 2031 at
  // 00:00.
  EXPECT_EQ(row.expiry_date, (timeutil::DateTime{2031, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(row.total_usage_quota_gb, 7.25);
  // The entry is found under the new name, and there is only one. The first edit was logged while
  // the account was still called "shop".
  EXPECT_EQ(actions_of("shop2"),
            std::vector<std::string>{"UPDATE: Sub-admin profile and settings updated via API."});
  // Spaces and slashes around the path are removed and the letters lowered, so " /Mine/ " becomes
  // "mine". The account's own name in the same body does not count as taken.
  EXPECT_EQ(edit(shop, R"({"username": "shop2", "panel_path": " /Mine/ "})").status, 200);
  EXPECT_EQ(stored(shop).panel_path, "mine");
  EXPECT_EQ(edit(shop, R"({"panel_path": "mine"})").status, 200);  // its own path
  // A null removes the path, where a null price turned into a default instead.
  EXPECT_EQ(edit(shop, R"({"panel_path": null})").status, 200);
  EXPECT_EQ(stored(shop).panel_path, std::nullopt);
}

// The steps build on each other: each edit starts from the ports the one before has left, and
// router_applies_ keeps counting. A step added in the middle shifts the expected counts after it.
TEST_P(ApiSubAdminEditTest, PortsAreNormalisedAndTheirForwardsMoveAfterTheCommit) {
  const int64_t shop = sub_admin("shop");
  standins_->clear_calls();
  // None to both: two additions, one rebuild.
  ASSERT_EQ(edit(shop, R"({"subscription_port": 9002, "panel_port": "9001"})").status, 200);
  EXPECT_EQ(stored(shop).subscription_port, 9002);
  EXPECT_EQ(stored(shop).panel_port, 9001);
  // last_of gives the place of the last matching command in the record, or -1 if there is none, so
  // 0 or more means the redirect was added.
  EXPECT_GE(last_of(prerouting_add(9002)), 0);
  // The subscription port's redirect is added before the panel port's, whatever their numbers.
  EXPECT_GT(last_of(prerouting_add(9001)), last_of(prerouting_add(9002)));
  EXPECT_EQ(router_applies_, 1);

  // The same ports again, as text or as they are: no check, no forward, no rebuild.
  standins_->clear_calls();
  // Spaces around a port are ignored, and 9001.0 counts as the whole number 9001, although 9001.5
  // is refused.
  RouteReply same = edit(shop, R"({"subscription_port": " 9002 ", "panel_port": 9001.0})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_TRUE(standins_->calls("iptables").empty());
  // The counter is not reset by clear_calls, so an unchanged 1 means this edit caused no rebuild.
  EXPECT_EQ(router_applies_, 1);

  // The two ports swap places: both removals go first, so both stay forwarded.
  standins_->clear_calls();
  // Each new port is still stored as the account's other port at this moment. The check for taken
  // ports must not count the account's own ports against it.
  ASSERT_EQ(edit(shop, R"({"subscription_port": 9001, "panel_port": 9002})").status, 200);
  EXPECT_EQ(stored(shop).subscription_port, 9001);
  EXPECT_EQ(stored(shop).panel_port, 9002);
  for (int port : {9001, 9002}) {
    SCOPED_TRACE(port);
    // Moving one port at a time would lose one: clear 9002, add 9001, clear 9001, add 9002 ends
    // with 9001 cleared after its redirect was added. With both clearings first, each port's
    // redirect is the later command.
    EXPECT_GT(last_of(prerouting_add(port)), last_of(ufw_clear(port)))
        << "the port's last clearing must come before its redirect";
  }
  EXPECT_EQ(router_applies_, 2);

  // A subscription port equal to the account's panel port is no port of its own.
  standins_->clear_calls();
  // After the swap the panel port is 9002, so the account would have the same port twice. The edit
  // succeeds and stores no subscription port instead of reporting a conflict.
  RouteReply onto_panel = edit(shop, R"({"subscription_port": 9002})");
  ASSERT_EQ(onto_panel.status, 200) << onto_panel.body;
  EXPECT_EQ(onto_panel.json["sub_admin"]["subscription_port"], nullptr);
  EXPECT_GE(last_of(ufw_clear(9001)), 0);
  // The old port 9001 was cleared just above and must not be redirected again, since -1 means no
  // such command was recorded.
  EXPECT_EQ(last_of(prerouting_add(9001)), -1);
  EXPECT_EQ(router_applies_, 3);

  // A panel port equal to the main panel's port is no port of its own either.
  standins_->clear_calls();
  ASSERT_EQ(edit(shop, R"({"panel_port": 8090})").status, 200);
  EXPECT_EQ(stored(shop).panel_port, std::nullopt);
  EXPECT_GE(last_of(ufw_clear(9002)), 0);
  EXPECT_TRUE(standins_->calls("iptables").size() == 3u) << "only the clearing listings";
  // Removing a forward without adding one still needs a rebuild of the router.
  EXPECT_EQ(router_applies_, 4);

  // With PANEL_PORT set, that port is the main panel's for the normalisation.
  ASSERT_EQ(edit(shop, R"({"subscription_port": 9005})").status, 200);
  ::setenv("PANEL_PORT", "9006", 1);
  // The variable is set while the server is already running, so the main panel's port is looked up
  // at the edit and not kept from the start. It is unset straight after, so that later steps see
  // the usual port again.
  ASSERT_EQ(edit(shop, R"({"panel_port": 9006})").status, 200);
  ::unsetenv("PANEL_PORT");
  EXPECT_EQ(stored(shop).panel_port, std::nullopt);

  // "" clears a port; a forward that cannot be moved is logged and the edit stands.
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");  // names no port
  standins_->clear_calls();
  RouteReply cleared = edit(shop, R"({"subscription_port": ""})");
  // Forwards are moved after the commit, so a failure there can no longer undo the edit. The
  // client gets 200 and the problem is found only in the panel log.
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(stored(shop).subscription_port, std::nullopt);
  // The service file is read before any forward is touched; when that fails, no iptables command
  // is run at all.
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_NE(panel_log().find("API: Failed to update iptables for sub-admin edit: Error reading "
                             "service file: "),
            std::string::npos);
}

// One user is created for each state a user can be in here, and one under another account. The
// edit may touch only those who are on or held on the account's behalf.
TEST_P(ApiSubAdminEditTest, ASwitchOffDisablesOneByOneTheUsersThatAreOnOrHeld) {
  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("other");
  // Returns a function that sets one disable reason. It keeps only the pointer, which stays valid
  // because string literals live as long as the program.
  const auto reason = [](const char* r) { return [r](core::User& u) { u.disable_reason = r; }; };
  user("plain", shop);
  user("manual", shop, reason("MANUAL_DISABLE"));
  user("banned", shop, reason("CONNECTION_LIMIT"));
  user("switched", shop, reason("GENERAL_DISABLE"));
  user("expired", shop, [](core::User& u) {
    u.disable_reason = "EXPIRED";
    u.expiry_date = timeutil::add_days(timeutil::now_local(), -2);
  });
  user("quota", shop, reason("SUB_ADMIN_QUOTA"));
  user("elsewhere", other);
  RouteReply reply = edit(shop, R"({"is_active": false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(stored(shop).is_active, false);
  // Two users now carry SUB_ADMIN_DISABLED, but an inactive account cannot serve, so none of them
  // counts as waiting.
  EXPECT_EQ(reply.json["sub_admin"]["reenable_pending"], 0);
  // The bound lies one day short of 3650 days, so disabled_until must be about ten years ahead
  // without having to match to the second.
  const auto until_ahead = timeutil::add_days(timeutil::now_local(), 3649);
  // "plain" was on and "quota" was already held. The held user's reason is replaced too, so both
  // end in the same state.
  for (const char* name : {"plain", "quota"}) {
    SCOPED_TRACE(name);
    const core::User row = reload(name);
    EXPECT_EQ(row.disable_reason, "SUB_ADMIN_DISABLED");
    // The disable's own column survives the edit's commit.
    ASSERT_TRUE(row.disabled_until.has_value());
    EXPECT_GT(*row.disabled_until, until_ahead);
    // The log line names the user, which shows that each one went through the full disable and not
    // through one update of many rows.
    EXPECT_NE(panel_log().find(std::string("DisableUser: User '") + name + "' fully disabled."),
              std::string::npos);
  }
  // Off for reasons of their own: left as they are.
  EXPECT_EQ(reload("manual").disable_reason, "MANUAL_DISABLE");
  EXPECT_EQ(reload("banned").disable_reason, "CONNECTION_LIMIT");
  EXPECT_EQ(reload("switched").disable_reason, "GENERAL_DISABLE");
  EXPECT_EQ(reload("expired").disable_reason, "EXPIRED");
  for (const char* name : {"manual", "switched", "expired"})
    EXPECT_FALSE(reload(name).disabled_until.has_value()) << name;
  EXPECT_FALSE(reload("elsewhere").disable_reason.has_value());
  EXPECT_EQ(panel_log().find("DB Error in disable_user"), std::string::npos);

  // The same value as stored (0 for false) does nothing of the switch.
  ASSERT_EQ(edit(shop, R"({"is_active": 0})").status, 200);
  // The log covers both edits of this test, so the line also shows that the first one passed over
  // this user.
  EXPECT_EQ(panel_log().find("DisableUser: User 'manual'"), std::string::npos);
}

// The quota and the date are tested as they will be after the edit, not as they are stored. One
// body may therefore raise the limit and switch the account on.
TEST_P(ApiSubAdminEditTest, ASwitchOnNeedsQuotaAndDateTestedWithTheSameBody) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.is_active = false;
    s.quota_exceeded = true;
    s.total_usage_quota_gb = 2;
    s.total_data_used_bytes = 2 * kGB;
  });
  EXPECT_EQ(edit(shop, R"({"is_active": true})").json,
            json({{"success", false},
                  {"message", "Cannot activate: quota exceeded or account expired."}}));
  // Used are 2 GB. Against the stored quota of 2 the switch-on was refused, and against the 3 in
  // this body it passes.
  RouteReply raised = edit(shop, R"({"is_active": 1, "total_usage_quota_gb": 3})");
  ASSERT_EQ(raised.status, 200) << raised.body;
  EXPECT_EQ(raised.json["sub_admin"]["is_active"], true);
  // The flag was stored as true and was not named in the body; it is worked out again from 2 GB
  // used of 3.
  EXPECT_EQ(raised.json["sub_admin"]["quota_exceeded"], false);

  // An expiry of today at 00:00 has passed by noon.
  const int64_t dated = sub_admin("dated", [](core::SubAdmin& s) { s.is_active = false; });
  // A day is stored as its 00:00. With the clock at noon, 2024-03-20 lies twelve hours back and is
  // refused, while 2024-03-21 is twelve hours ahead and is accepted.
  EXPECT_EQ(edit(dated, R"({"is_active": true, "expiry_date": "2024-03-20"})").status, 400);
  RouteReply tomorrow = edit(dated, R"({"is_active": true, "expiry_date": "2024-03-21"})");
  ASSERT_EQ(tomorrow.status, 200) << tomorrow.body;
  EXPECT_TRUE(stored(dated).is_active);
}

// A TEST_P body runs only if its suite is instantiated, so this line must stay for the tests above
// to run at all.
TARVO_ON_BOTH_ENGINES(ApiSubAdminEditTest);

}  // namespace
}  // namespace tarvo::app
