// The main admin's sub-admin edit page and form on both engines over loopback: the page with its
// values and marked choices, the refusals in their order with nothing changed, every field with
// its change-log entry (Python's number texts, Persian digits), the status the resources allow,
// the users disabled again with an inactive account, and the forwards of the own ports (a swap
// leaves both forwarded).
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "core/model/servers.hpp"
#include "sub_admin_form_fixture.hpp"

namespace tarvo::app {
namespace edit_route_pg {
namespace {

using nlohmann::json;
using testing::Fields;
using testing::RouteReply;

constexpr int64_t kGB = 1073741824;

class EditSubAdminRouteTest : public testing::SubAdminFormTest {
 protected:
  void instances() {
    ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
      int port = 51900;
      for (auto [name, active] : {std::pair{"wg3", true}, {"wg2", true}, {"wg9", false}}) {
        core::WireGuardInstance row;
        row.name = name;
        row.port = ++port;
        row.subnet = "10.70." + std::to_string(port - 51900) + ".0/24";
        row.is_active = active;
        core::wireguard_instances().insert(uow, row);
      }
      for (auto [tag, active] : {std::pair{"vl-in", true}, {"old-in", false}}) {
        core::SingboxInbound row;
        row.tag = tag;
        row.type = "vless";
        row.listen_port = ++port;
        row.is_active = active;
        core::singbox_inbounds().insert(uow, row);
      }
    }));
  }
  // The check box of `value` in the list `name` as the page writes it, ticked or not.
  static std::string box(const std::string& name, const std::string& id, const std::string& value,
                         bool ticked) {
    return "name=\"" + name + "\" value=\"" + value + "\" id=\"" + id + value + "\"" +
           (ticked ? " checked>" : ">");
  }
  static bool has(const std::string& body, const std::string& part) {
    return body.find(part) != std::string::npos;
  }
};

TEST_P(EditSubAdminRouteTest, ThePageShowsTheFieldsAndMarksTheChoices) {
  instances();
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.notes = "<b>vip</b>";
    s.total_usage_quota_gb = 50.5;
    s.max_users_limit = 12;
    s.expiry_date = timeutil::DateTime{2031, 2, 3, 10, 0, 0, 0};
    s.panel_port = 9001;
    s.panel_path = "shop-1";
    s.allocation_mode = "credit";
    s.price_per_gb = 1500;
    s.allow_cisco = false;
    s.allowed_servers = R"(["main_config_0", "node_config_99"])";
    s.allowed_wg_instances = R"(["wg9", "wg2"])";
    s.allowed_singbox_inbounds = R"(["vl-in"])";
  });
  RouteReply shown = page(shop);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const std::string& body = shown.body;
  for (const char* part :
       {"name=\"username\" value=\"shop\"",
        "name=\"expiry_date\" type=\"date\" value=\"2031-02-03\"",
        "name=\"max_users_limit\" value=\"12\"", "name=\"total_usage_quota_gb\" value=\"50.5\"",
        "name=\"panel_port\" value=\"9001\"", "name=\"subscription_port\" value=\"\"",
        "name=\"panel_path\" value=\"shop-1\"", "name=\"price_per_gb\" value=\"1500\"",
        "&lt;b&gt;vip&lt;", "<option value=\"credit\" selected>", "name=\"allow_openvpn\" checked>",
        "name=\"allow_cisco\">", "name=\"is_active\" checked>", "action=\"/edit_sub_admin/"}) {
    EXPECT_TRUE(has(body, part)) << part;
  }
  // Offered and marked; held but no longer offered (a node gone, an instance switched off):
  // marked and named with the reason, never by the key; inactive ones not held are not offered.
  EXPECT_TRUE(has(body, box("allowed_servers", "sa-server-", "main_config_0", true)));
  EXPECT_TRUE(has(body, box("allowed_servers", "sa-server-", "node_config_99", true)));
  EXPECT_TRUE(has(body,
                  "for=\"sa-server-node_config_99\">A deleted node</label><div class=\"form-text "
                  "mt-0 sa-choice-note\">Its users are not offered this server now: the node was "
                  "deleted.</div>"));
  EXPECT_TRUE(has(body,
                  "for=\"sa-wg-wg9\">wg9</label><div class=\"form-text mt-0 "
                  "sa-choice-note\">This WireGuard instance is switched off now.</div>"));
  EXPECT_TRUE(has(body, "sa-no-server-notice d-none\" id=\"sa-no-server\""));  // one is ticked
  EXPECT_TRUE(has(body, box("allowed_wg_instances", "sa-wg-", "wg2", true)));
  EXPECT_TRUE(has(body, box("allowed_wg_instances", "sa-wg-", "wg3", false)));
  EXPECT_TRUE(has(body, box("allowed_wg_instances", "sa-wg-", "wg9", true)));
  EXPECT_LT(body.find("sa-wg-wg2"), body.find("sa-wg-wg3"));  // by name
  EXPECT_TRUE(has(body, box("allowed_singbox_inbounds", "sa-inbound-", "vl-in", true)));
  EXPECT_FALSE(has(body, "old-in"));

  // Lists that are empty, absent or (for the instances and inbounds) not JSON mark nothing.
  const int64_t plain = sub_admin("plain", [](core::SubAdmin& s) {
    s.allowed_servers = "";
    s.allowed_wg_instances = "not json";
    s.allowed_singbox_inbounds = "[oops";
  });
  RouteReply empty = page(plain);
  ASSERT_EQ(empty.status, 200);
  EXPECT_TRUE(has(empty.body, box("allowed_servers", "sa-server-", "main_config_0", false)));
  EXPECT_TRUE(has(empty.body, box("allowed_wg_instances", "sa-wg-", "wg2", false)));
  EXPECT_TRUE(has(empty.body, box("allowed_singbox_inbounds", "sa-inbound-", "vl-in", false)));
  EXPECT_FALSE(has(empty.body, "switched off now"));
  EXPECT_TRUE(has(empty.body, "sa-no-server-notice\" id=\"sa-no-server\""));  // shown: none ticked
  // A server list that is not JSON (a hand edit) marks nothing either: the form can mend it.
  const int64_t broken = sub_admin("broken", [](core::SubAdmin& s) { s.allowed_servers = "{"; });
  RouteReply mended = page(broken);
  ASSERT_EQ(mended.status, 200);
  EXPECT_TRUE(has(mended.body, box("allowed_servers", "sa-server-", "main_config_0", false)));
  EXPECT_TRUE(has(mended.body, "sa-no-server-notice\" id=\"sa-no-server\""));

  // An id without a row, for both methods; anybody but the main admin goes to the login page.
  EXPECT_EQ(page(broken + 1).status, 404);
  EXPECT_EQ(post(broken + 1, form_of(shop)).status, 404);
  RouteReply seller = call("GET", edit_path(shop), this->seller(shop, "shop"));
  expect_flash(seller, "error", "You do not have permission to access this page.", "/login");
}

TEST_P(EditSubAdminRouteTest, EveryRefusalInItsOrderChangesNothing) {
  const int64_t other = sub_admin("other", [](core::SubAdmin& s) {
    s.panel_path = "others";
    s.panel_port = 9100;
    s.subscription_port = 9101;
  });
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.panel_path = "mine";
    s.panel_port = 9000;
    s.notes = "kept";
  });
  const Fields base = with(form_of(shop), "password", "new-secret");
  const core::SubAdmin before = stored(shop);
  const std::string page_url = edit_path(shop);
  struct Case {
    const char* name;
    Fields form;
    const char* field;  // the one the refusal is told beside
    std::string message;
    std::string location;  // of a plain post
  };
  const std::string price_kind = "Price per GB must be a number of 0 or more.";
  const std::string balance_kind = "Wallet balance must be a number.";
  const std::string users_kind =
      "Users at most must be a whole number of users from 0 to 2147483647.";
  const std::string day_kind = "Expiry date must be a day in the form YYYY-MM-DD.";
  const Case cases[] = {
      {"another's path", with(with(base, "panel_path", "/Others/"), "panel_port", "22"),
       "panel_path", "This panel path is already used by another sub-admin.", page_url},
      {"a reserved path", with(base, "panel_path", "login"), "panel_path",
       "This panel path is reserved. Choose another path.", page_url},
      {"a system port", with(base, "subscription_port", "53"), "subscription_port",
       "Error on Subscription Port: Port 53 is reserved system port.", kManagement},
      {"beyond the range", with(base, "subscription_port", "70000"), "subscription_port",
       "Error on Subscription Port: Validation error: Port must be between 1 and 65535.",
       kManagement},
      {"the main panel's port beside an own panel port", with(base, "subscription_port", "8090"),
       "subscription_port",
       "Error on Subscription Port: This port is currently used as Main Panel Port.", kManagement},
      {"another's sub port in Persian digits", with(base, "subscription_port", "۹۱۰۱"),
       "subscription_port",
       "Error on Subscription Port: Port 9101 is already taken by sub-admin 'other' (Sub).",
       kManagement},
      {"another's panel port", with(base, "panel_port", "9100"), "panel_port",
       "Error on Panel Port: Port 9100 is already taken by sub-admin 'other' (Panel).",
       kManagement},
      // A port that is no number is refused, never taken as no port.
      {"letters for a port", with(base, "panel_port", "nine"), "panel_port",
       "Error on Panel Port: Port must be a number from 1 to 65535, or empty.", page_url},
      {"another's name", with(with(base, "username", "other"), "total_usage_quota_gb", "1.234"),
       "username", "A sub-admin with this username already exists.", kManagement},
      {"too many decimals", with(base, "total_usage_quota_gb", "10.555"), "total_usage_quota_gb",
       "Traffic quota (GB) cannot have more than 2 decimal places.", page_url},
      {"a quota in words", with(base, "total_usage_quota_gb", "lots"), "total_usage_quota_gb",
       "Traffic quota (GB) must be a positive number (e.g. 10 or 0.5).", page_url},
      {"a long name", with(base, "username", std::string(81, 'n')), "username",
       "Username is longer than 80 characters.", page_url},
      {"a quota past its column", with(base, "total_usage_quota_gb", "1000000000000"),
       "total_usage_quota_gb", "Traffic quota (GB) must be at most 999999999999.99.", page_url},
      // A day the field cannot read is refused beside it, not failed.
      {"no such day", with(base, "expiry_date", "2025-02-30"), "expiry_date", day_kind, page_url},
      {"another date form", with(base, "expiry_date", "3/1/2025"), "expiry_date", day_kind,
       page_url},
      // Users at most takes what the API takes, past the column and in other forms too.
      {"users past the column", with(base, "max_users_limit", "2147483648"), "max_users_limit",
       users_kind, page_url},
      {"users past the double range", with(base, "max_users_limit", "1e309"), "max_users_limit",
       users_kind, page_url},
      {"users below 0", with(base, "max_users_limit", "-1"), "max_users_limit", users_kind,
       page_url},
      {"a fraction of users", with(base, "max_users_limit", "20.0"), "max_users_limit", users_kind,
       page_url},
      // The amounts are read as the API reads them: finite numbers, and no price below 0.
      {"a price in words", with(base, "price_per_gb", "cheap"), "price_per_gb", price_kind,
       page_url},
      {"a negative price", with(base, "price_per_gb", "-1"), "price_per_gb", price_kind, page_url},
      {"an endless price", with(base, "price_per_gb", "inf"), "price_per_gb", price_kind, page_url},
      {"no number for the balance", with(base, "wallet_balance", "nan"), "wallet_balance",
       balance_kind, page_url},
      {"an endless balance", with(base, "wallet_balance", "-Infinity"), "wallet_balance",
       balance_kind, page_url},
      {"a long plan", with(base, "allocation_mode", std::string(21, 'c')), "allocation_mode",
       "Plan is longer than 20 characters.", page_url},
      {"a long currency in Persian", with(base, "currency_unit", "تومانتومانت"), "currency_unit",
       "Currency is longer than 10 characters.", page_url},
  };
  standins_->clear_calls();
  // A plain post gets the refusal as a flash; the page's script gets it in JSON with the field
  // to tell it beside, and no flash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_flash(post(shop, c.form), "error", c.message, c.location);
    expect_refused_beside(script_post(page_url, c.form), c.field, c.message);
  }
  const core::SubAdmin after = stored(shop);
  EXPECT_EQ(after.password_hash, before.password_hash);
  EXPECT_EQ(after.username, "shop");
  EXPECT_EQ(after.panel_port, 9000);
  EXPECT_EQ(after.notes, "kept");
  EXPECT_TRUE(actions_of("shop").empty());
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_EQ(router_applies_, 0);
  EXPECT_EQ(stored(other).username, "other");
  // Ten characters of any script fit the currency, and the largest count of users its column
  // keeps fits too; the script is sent on to the list.
  expect_stored(script_post(page_url, with(with(base, "currency_unit", "تومانتومان"),
                                           "max_users_limit", " 2147483647 ")),
                kSaved);
  EXPECT_EQ(stored(shop).currency_unit, "تومانتومان");
  EXPECT_EQ(stored(shop).max_users_limit, 2147483647);
  // A name of blanks alone is no name: the name stays.
  expect_flash(post(shop, with(base, "username", " \t ")), "success", kSaved, kManagement);
  EXPECT_EQ(stored(shop).username, "shop");
}

TEST_P(EditSubAdminRouteTest, EveryFieldIsStoredWithItsLogEntry) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.total_usage_quota_gb = 50;
    s.max_users_limit = 10;
    s.price_per_gb = 1500;
    s.wallet_balance = std::nullopt;
    s.expiry_date = timeutil::DateTime{2030, 1, 1, 0, 0, 0, 0};
  });
  Fields form = {{"username", " shop2 "},  // trimmed
                 {"password", "new pass"},
                 {"expiry_date", "۲۰۳۱-2-3"},  // a year in Persian digits, as strptime reads it
                 {"max_users_limit", "۲۰"},
                 {"total_usage_quota_gb", ""},
                 {"notes", ""},
                 {"subscription_port", "0"},
                 {"panel_port", "۹۰۰۱"},
                 {"panel_path", "/Shop-1/"},
                 {"allowed_servers", "main_config_0"},
                 {"allowed_servers", "node_config_4"},
                 {"allocation_mode", "credit"},
                 {"currency_unit", "USD"},
                 {"price_per_gb", "1e16"},
                 {"wallet_balance", " 0.00005 "},
                 {"allow_openvpn", ""},
                 {"allow_l2tp", "0"},
                 {"allowed_wg_instances", "wg-ü"},
                 {"username", "ignored"}};
  expect_flash(post(shop, form), "success", kSaved, kManagement);
  EXPECT_EQ(actions_of("shop2"),
            (std::vector<std::string>{
                "ADD_DATE: Expiry date changed to ۲۰۳۱-2-3.",
                "ADD_USER_LIMIT: Max users limit changed from 10 to 20.",
                "REDUCE_TRAFFIC: Traffic quota changed from 50.0 GB to Unlimited GB.",
                "PLAN_PAY_AS_YOU_GO: Allocation mode changed to Pay As You Go.",
                "CHANGE_RATE: Usage rate changed from 1500.0 to 1e+16 USD/GB.",
                "CHARGE_WALLET: Wallet balance changed from None to 5e-05 USD.",
                "UPDATE: General updates: Username changed from shop to shop2, Password updated, "
                "Notes updated, Account status changed to Disabled."}));
  const core::SubAdmin s = stored(shop);
  EXPECT_TRUE(crypto::check_password_hash(s.password_hash, "new pass"));
  EXPECT_EQ(s.expiry_date, (timeutil::DateTime{2031, 2, 3, 0, 0, 0, 0}));
  EXPECT_EQ(s.max_users_limit, 20);
  EXPECT_EQ(s.total_usage_quota_gb, std::nullopt);
  EXPECT_EQ(s.notes, "");
  EXPECT_EQ(s.subscription_port, 0);
  EXPECT_EQ(s.panel_port, 9001);
  EXPECT_EQ(s.panel_path, "shop-1");
  EXPECT_EQ(s.allowed_servers, R"(["main_config_0", "node_config_4"])");
  EXPECT_EQ(s.allowed_wg_instances, R"(["wg-\u00fc"])");
  EXPECT_EQ(s.allowed_singbox_inbounds, "[]");
  EXPECT_EQ(s.price_per_gb, 1e16);
  EXPECT_EQ(s.wallet_balance, 5e-05);
  EXPECT_TRUE(s.allow_openvpn && s.allow_l2tp);
  EXPECT_FALSE(s.allow_cisco || s.allow_wg1 || s.allow_singbox || s.is_active);
  // 0 is no port: nothing removed or added for it; the new panel port forwarded.
  EXPECT_TRUE(firewall_lines_of(0).empty());
  EXPECT_GE(last_of(prerouting_add(9001)), 0);
  EXPECT_EQ(router_applies_, 1);

  // Posted back as stored, nothing is logged; a limit with blanks or a sign is the same limit
  // (as the API reads it), and only an empty one is none.
  Fields again = form_of(shop);
  expect_flash(post(shop, again), "success", kSaved, kManagement);
  EXPECT_EQ(actions_of("shop2").size(), 7u);
  for (const char* typed : {" 20", "+20", " ۲۰ "}) {
    expect_flash(post(shop, with(again, "max_users_limit", typed)), "success", kSaved, kManagement);
    EXPECT_EQ(stored(shop).max_users_limit, 20) << typed;
  }
  EXPECT_EQ(actions_of("shop2").size(), 7u);
  expect_flash(post(shop, with(again, "max_users_limit", " ")), "success", kSaved, kManagement);
  EXPECT_EQ(stored(shop).max_users_limit, std::nullopt);
  EXPECT_EQ(actions_of("shop2")[7], "REDUCE_USER_LIMIT: Max users limit changed from 20 to None.");
}

TEST_P(EditSubAdminRouteTest, TheStatusFollowsTheResourcesLeft) {
  struct Case {
    const char* name;
    std::function<void(core::SubAdmin&)> stored;
    Fields changes;
    bool active;
  };
  const Case cases[] = {
      {"credit, empty wallet",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 0;
       },
       {},
       false},
      {"credit, wallet charged in the post, quota and date spent",
       [](core::SubAdmin& s) {
         s.allocation_mode = "credit";
         s.wallet_balance = 0;
         s.total_usage_quota_gb = 1;
         s.total_data_used_bytes = 5 * kGB;
         s.expiry_date = timeutil::DateTime{2001, 1, 1, 0, 0, 0, 0};
       },
       {{"wallet_balance", "10"}},
       true},
      {"quota used exactly",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 10;
         s.total_data_used_bytes = 10 * kGB;
       },
       {},
       false},
      {"one byte left",
       [](core::SubAdmin& s) {
         s.total_usage_quota_gb = 10;
         s.total_data_used_bytes = 10 * kGB - 1;
       },
       {},
       true},
      {"expiry set to today in the post",
       [](core::SubAdmin&) {},
       {{"expiry_date", timeutil::strftime(timeutil::now_local(), "%Y-%m-%d")}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = sub_admin([&](core::SubAdmin& s) {
      c.stored(s);
      s.notes = "kept";
      s.is_active = false;
      s.quota_exceeded = true;
    });
    Fields form = with(form_of(id), "is_active", "");
    for (const auto& [field, value] : c.changes) form = with(form, field, value);
    expect_flash(post(id, form), "success", kSaved, kManagement);
    const core::SubAdmin s = stored(id);
    EXPECT_EQ(s.is_active, c.active);
    EXPECT_EQ(s.quota_exceeded, !c.active);
    // The entry tells what was asked for, granted or not.
    EXPECT_EQ(actions_of(s.username).back(),
              "UPDATE: General updates: Account status changed to Enabled.");
  }
}

TEST_P(EditSubAdminRouteTest, AnInactiveAccountDisablesItsUsersAgainAtEverySave) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.is_active = false; });
  const int64_t other = sub_admin("other");
  user("plain", shop);
  user("held", shop, [](core::User& u) { u.disable_reason = "SUB_ADMIN_QUOTA"; });
  // Off for reasons of their own: neither disabled again nor given the account's reason.
  const std::vector<std::string> own = {"EXPIRED", "MANUAL_DISABLE", "GENERAL_DISABLE",
                                        "CONNECTION_LIMIT"};
  for (const std::string& reason : own)
    user("own-" + reason, shop, [&](core::User& u) { u.disable_reason = reason; });
  user("elsewhere", other);
  for (int save = 0; save < 2; ++save) {
    SCOPED_TRACE(save);
    expect_flash(post(shop, form_of(shop)), "success", kSaved, kManagement);
    for (const char* name : {"plain", "held"}) {
      const core::User u = reload(name);
      EXPECT_EQ(u.disable_reason, "SUB_ADMIN_DISABLED") << name;
      EXPECT_TRUE(u.disabled_until.has_value()) << name;  // the disable's own column survives
    }
    for (const std::string& reason : own) {
      EXPECT_EQ(reload("own-" + reason).disable_reason, reason);
      EXPECT_FALSE(reload("own-" + reason).disabled_until.has_value()) << reason;
    }
    EXPECT_FALSE(reload("elsewhere").disable_reason.has_value());
  }
  // Nothing changed but the notes: no entry after the first save, and no port moved.
  EXPECT_EQ(actions_of("shop"),
            std::vector<std::string>{"UPDATE: General updates: Notes updated."});
  EXPECT_EQ(router_applies_, 0);

  // Switched on with resources: the users it disabled come back in the background.
  expect_flash(post(shop, with(form_of(shop), "is_active", "on")), "success", kSaved, kManagement);
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] {
        return !reload("held").disable_reason.has_value() &&
               !reload("plain").disable_reason.has_value();
      },
      std::chrono::seconds(60)));
  for (const std::string& reason : own) EXPECT_EQ(reload("own-" + reason).disable_reason, reason);
}

TEST_P(EditSubAdminRouteTest, TheOwnPortsForwardsMove) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) {
    s.subscription_port = 2053;
    s.panel_port = 9000;
  });
  // A swap: both removals first, so each port ends up forwarded.
  standins_->clear_calls();
  Fields swapped = with(with(form_of(shop), "subscription_port", "9000"), "panel_port", "2053");
  expect_flash(post(shop, swapped), "success", kSaved, kManagement);
  EXPECT_EQ(stored(shop).subscription_port, 9000);
  EXPECT_EQ(stored(shop).panel_port, 2053);
  for (int port : {2053, 9000}) {
    SCOPED_TRACE(port);
    const long added = last_of(prerouting_add(port));
    ASSERT_GE(added, 0);
    // No rule of the port is cleared after its addition.
    for (const std::string& line : firewall_lines_of(port)) {
      if (line.find(" -D ") != std::string::npos || line.starts_with("ufw")) {
        EXPECT_LT(last_of(line), added) << line;
      }
    }
  }
  EXPECT_EQ(router_applies_, 1);

  // One port changed: only its forwards move; cleared: removed and none added.
  standins_->clear_calls();
  expect_flash(post(shop, with(form_of(shop), "subscription_port", "2083")), "success", kSaved,
               kManagement);
  EXPECT_FALSE(firewall_lines_of(9000).empty());
  EXPECT_TRUE(firewall_lines_of(2053).empty());
  EXPECT_GE(last_of(prerouting_add(2083)), 0);
  EXPECT_EQ(router_applies_, 2);
  standins_->clear_calls();
  expect_flash(post(shop, with(form_of(shop), "subscription_port", "")), "success", kSaved,
               kManagement);
  EXPECT_FALSE(firewall_lines_of(2083).empty());
  EXPECT_EQ(last_of(prerouting_add(2083)), -1);
  EXPECT_EQ(router_applies_, 3);

  // A unit that names no port: the error line, no forward and the success all the same.
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
  standins_->clear_calls();
  expect_flash(post(shop, form_of(shop)), "success", kSaved, kManagement);
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_NE(panel_log().find("Failed to update iptables for sub-admin: "), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(EditSubAdminRouteTest);

}  // namespace
}  // namespace edit_route_pg
}  // namespace tarvo::app
