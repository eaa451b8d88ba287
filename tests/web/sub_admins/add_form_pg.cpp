// The add form of the sub-admin management page through the real router on both engines over
// loopback: every refusal in its order (nothing stored, no firewall command, no router rebuild),
// a creation with every field (Persian digits, repeated list fields, check boxes with any
// value), the CREATE entry's number texts, and the forwards of the own ports onto the panel's
// port on the firewall stand-ins.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "sub_admin_form_fixture.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using testing::Fields;
using testing::RouteReply;

class SubAdminAddFormTest : public testing::SubAdminFormTest {
 protected:
  RouteReply add(Fields fields, const pyjson::Json& session = admin()) {
    return call("POST", "/add_sub_admin", session, fields);
  }
  static json flash(const char* category, const std::string& message) {
    return json::array({json::array({category, message})});
  }
  // The post is answered with the management page and this one message.
  static void expect_back(const RouteReply& reply, const char* category,
                          const std::string& message) {
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location, "/sub_admins_management");
    EXPECT_EQ(reply.session["_flashes"], flash(category, message));
  }
  int64_t sub_admin_count() {
    db::UnitOfWork uow(database());
    return core::sub_admins().count(uow);
  }
  // The name and password, then `more`.
  static Fields named(const std::string& name, Fields more = {}) {
    Fields fields{{"username", name}, {"password", "pw"}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  }
};

TEST_P(SubAdminAddFormTest, EveryRefusalInItsOrderChangesNothing) {
  sub_admin("shop1", [](core::SubAdmin& s) {
    s.panel_path = "taken";
    s.panel_port = 2097;
  });
  sub_admin("shop2", [](core::SubAdmin& s) { s.subscription_port = 2098; });
  standins_->clear_calls();
  const std::string persian_22 = "۲۲";
  struct Case {
    const char* name;
    Fields fields;
    const char* field;  // the one the refusal is told beside
    std::string message;
  };
  const std::string long_name(81, 'n');
  const std::string required = "Username and password are required.";
  const std::string quota_kind = "Traffic quota (GB) must be a positive number (e.g. 10 or 0.5).";
  const std::string price_kind = "Price per GB must be a number of 0 or more.";
  const std::string balance_kind = "Wallet balance must be a number.";
  const std::string day_kind = "Expiry date must be a day in the form YYYY-MM-DD.";
  const std::string users_kind =
      "Users at most must be a whole number of users from 0 to 2147483647.";
  const std::string not_a_port = " Port: Port must be a number from 1 to 65535, or empty.";
  const Case cases[] = {
      {"no fields", {}, "username", required},
      {"empty password", {{"username", "new"}, {"password", ""}}, "password", required},
      {"no name", {{"password", "pw"}}, "username", required},
      {"name taken, before the path", named("shop1", {{"panel_path", "a/b"}}), "username",
       "A sub-admin with this username already exists."},
      {"a slash in the path", named("new", {{"panel_path", "a/b"}}), "panel_path",
       "Panel path must be a single segment. Slash is not allowed."},
      {"a reserved path", named("new", {{"panel_path", "api"}}), "panel_path",
       "This panel path is reserved. Choose another path."},
      {"a taken path", named("new", {{"panel_path", " /Taken/ "}}), "panel_path",
       "This panel path is already used by another sub-admin."},
      {"three decimals", named("new", {{"total_usage_quota_gb", "1.234"}}), "total_usage_quota_gb",
       "Traffic quota (GB) cannot have more than 2 decimal places."},
      {"a negative quota", named("new", {{"total_usage_quota_gb", "-5"}}), "total_usage_quota_gb",
       quota_kind},
      {"a quota of .5", named("new", {{"total_usage_quota_gb", ".5"}}), "total_usage_quota_gb",
       quota_kind},
      {"both ports 22", named("new", {{"subscription_port", "22"}, {"panel_port", "22"}}),
       "subscription_port", "Error on Subscription Port: Port 22 is reserved system port."},
      {"Persian digits for 22", named("new", {{"panel_port", persian_22}}), "panel_port",
       "Error on Panel Port: Port 22 is reserved system port."},
      {"the panel's port", named("new", {{"panel_port", "8090"}}), "panel_port",
       "Error on Panel Port: This port is currently used as Main Panel Port."},
      {"another's panel port", named("new", {{"subscription_port", "2097"}}), "subscription_port",
       "Error on Subscription Port: Port 2097 is already taken by sub-admin 'shop1' (Panel)."},
      {"another's subscription port", named("new", {{"panel_port", "2098"}}), "panel_port",
       "Error on Panel Port: Port 2098 is already taken by sub-admin 'shop2' (Sub)."},
      {"above the port range", named("new", {{"subscription_port", "70000"}}), "subscription_port",
       "Error on Subscription Port: Validation error: Port must be between 1 and 65535."},
      {"beyond 64 bits", named("new", {{"panel_port", "99999999999999999999"}}), "panel_port",
       "Error on Panel Port: Validation error: Port must be between 1 and 65535."},
      {"a port below 0", named("new", {{"panel_port", " -1 "}}), "panel_port",
       "Error on Panel Port: Validation error: Port must be between 1 and 65535."},
      // A port that is no number is refused, never taken as no port.
      {"letters for a port", named("new", {{"subscription_port", "abc"}}), "subscription_port",
       std::string("Error on Subscription") + not_a_port},
      {"two numbers for a port", named("new", {{"panel_port", "80 80"}}), "panel_port",
       std::string("Error on Panel") + not_a_port},
      {"a fraction for a port", named("new", {{"subscription_port", "2096.5"}}),
       "subscription_port", std::string("Error on Subscription") + not_a_port},
      {"the same two ports", named("new", {{"subscription_port", "3000"}, {"panel_port", "3000"}}),
       "panel_port", "Subscription Port and Panel Port cannot be the same."},
      {"another date form", named("new", {{"expiry_date", "01/03/2025"}}), "expiry_date", day_kind},
      {"no such day", named("new", {{"expiry_date", "2025-02-30"}}), "expiry_date", day_kind},
      {"a blank after the date", named("new", {{"expiry_date", "2025-03-01 "}}), "expiry_date",
       day_kind},
      {"a name of blanks", {{"username", " \t "}, {"password", "pw"}}, "username", required},
      {"a quota past its column", named("new", {{"total_usage_quota_gb", "1000000000000"}}),
       "total_usage_quota_gb", "Traffic quota (GB) must be at most 999999999999.99."},
      // The amounts are read as the API reads them: finite numbers, and no price below 0.
      {"letters for a price", named("new", {{"price_per_gb", "abc"}}), "price_per_gb", price_kind},
      {"a negative price", named("new", {{"price_per_gb", " -0.5 "}}), "price_per_gb", price_kind},
      {"an endless price", named("new", {{"price_per_gb", "Infinity"}}), "price_per_gb",
       price_kind},
      {"an endless balance", named("new", {{"wallet_balance", "-inf"}}), "wallet_balance",
       balance_kind},
      {"no number for the balance", named("new", {{"wallet_balance", "NaN"}}), "wallet_balance",
       balance_kind},
      {"a balance past the double range", named("new", {{"wallet_balance", "1e309"}}),
       "wallet_balance", balance_kind},
      // Users at most takes what the API takes: a whole number the column keeps, never a text
      // that is none of that taken as no limit.
      {"users past the double range", named("new", {{"max_users_limit", "1e309"}}),
       "max_users_limit", users_kind},
      {"users below 0", named("new", {{"max_users_limit", "-5"}}), "max_users_limit", users_kind},
      {"a fraction of users", named("new", {{"max_users_limit", "2.5"}}), "max_users_limit",
       users_kind},
      {"users in words", named("new", {{"max_users_limit", "ten"}}), "max_users_limit", users_kind},
      {"users past the column", named("new", {{"max_users_limit", "2147483648"}}),
       "max_users_limit", users_kind},
      {"users beyond 64 bits", named("new", {{"max_users_limit", "99999999999999999999"}}),
       "max_users_limit", users_kind},
      {"a name of 81", named(long_name), "username", "Username is longer than 80 characters."},
      {"a mode of 21", named("new", {{"allocation_mode", std::string(21, 'm')}}), "allocation_mode",
       "Plan is longer than 20 characters."},
      {"a currency of 11", named("new", {{"currency_unit", "تومان-ایران"}}), "currency_unit",
       "Currency is longer than 10 characters."},
  };
  // A plain post gets the refusal as a flash on the management page; the dialog's script gets
  // it in JSON with the field to tell it beside, and no flash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_back(add(c.fields), "error", c.message);
    expect_refused_beside(script_post("/add_sub_admin", c.fields), c.field, c.message);
  }
  EXPECT_EQ(sub_admin_count(), 2);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
  EXPECT_TRUE(actions_of("new").empty());

  // Only a signed-in main admin with the page's token reaches the form.
  RouteReply seller_reply = add(named("new"), seller(1));
  EXPECT_EQ(seller_reply.location, "/login");
  EXPECT_EQ(seller_reply.session["_flashes"],
            flash("error", "You do not have permission to access this page."));
  EXPECT_EQ(add(named("new"), nullptr).status, 302);
  RouteReply no_token = send("POST", "/add_sub_admin", admin(),
                             httpclient::form_encode(named("new")), kForm, /*csrf=*/false);
  EXPECT_EQ(no_token.session["_flashes"], flash("error", web::CSRF_FORM_MESSAGE));
  EXPECT_EQ(sub_admin_count(), 2);
}

TEST_P(SubAdminAddFormTest, ACreationWithEveryFieldStoresItAndForwardsBothPorts) {
  sub_admin("Shop");  // letter case counts
  standins_->clear_calls();
  RouteReply reply = add({{"username", " shop "},
                          {"password", " s3cret "},
                          {"panel_path", " /Shop-1/ "},
                          {"total_usage_quota_gb", "12.5"},
                          {"expiry_date", "۲۰۲۵-۳-۱"},
                          {"max_users_limit", "۲۵"},
                          {"subscription_port", "۲۰۹۶"},
                          {"panel_port", "02097"},
                          {"allowed_servers", "main_config_0"},
                          {"allowed_servers", "سرور"},
                          {"allowed_servers", "main_config_0"},
                          {"price_per_gb", ""},
                          {"wallet_balance", " -5 "},
                          {"notes", ""},
                          {"is_active", ""},
                          {"allow_openvpn", "off"},
                          {"allow_wg1", ""},
                          {"allowed_wg_instances", "wg2"},
                          {"allowed_wg_instances", "wg1"},
                          {"allowed_singbox_inbounds", "vless-in"},
                          {"username", "second value"}});
  expect_back(reply, "success", "Sub-admin created successfully.");
  const core::SubAdmin row = stored("shop").value();  // trimmed
  EXPECT_TRUE(crypto::check_password_hash(row.password_hash, " s3cret "));
  EXPECT_TRUE(row.password_hash.starts_with("scrypt:32768:8:1$"));
  EXPECT_EQ(row.panel_path, "shop-1");
  EXPECT_EQ(row.total_usage_quota_gb, 12.5);
  EXPECT_EQ(row.expiry_date, (timeutil::DateTime{2025, 3, 1, 0, 0, 0, 0}));
  EXPECT_EQ(row.max_users_limit, 25);
  EXPECT_EQ(row.subscription_port, 2096);
  EXPECT_EQ(row.panel_port, 2097);
  EXPECT_EQ(row.allowed_servers,
            R"(["main_config_0", "\u0633\u0631\u0648\u0631", "main_config_0"])");
  EXPECT_EQ(row.allowed_wg_instances, R"(["wg2", "wg1"])");
  EXPECT_EQ(row.allowed_singbox_inbounds, R"(["vless-in"])");
  EXPECT_EQ(row.allocation_mode, "standard");
  EXPECT_EQ(row.currency_unit, "TOMAN");
  EXPECT_EQ(row.price_per_gb, 0.0);
  EXPECT_EQ(row.wallet_balance, -5.0);
  EXPECT_EQ(row.notes, "");
  EXPECT_TRUE(row.is_active && row.allow_openvpn && row.allow_wg1);
  EXPECT_FALSE(row.allow_l2tp || row.allow_cisco || row.allow_singbox);
  EXPECT_EQ(row.total_data_used_bytes, 0);
  EXPECT_FALSE(row.quota_exceeded);
  EXPECT_EQ(actions_of("shop"),
            std::vector<std::string>{
                "CREATE: Created new sub-admin 'shop'. Mode: Standard. Traffic Limit: 12.5 GB."});
  EXPECT_EQ(reply.body.find("s3cret"), std::string::npos);

  // The subscription port, then the panel port, each onto the panel's port; one rebuild.
  EXPECT_EQ(firewall_lines_of(2096),
            (std::vector<std::string>{
                "ufw delete allow 2096/tcp",
                "iptables -t nat -A PREROUTING -p tcp --dport 2096 -j REDIRECT --to-port 8090",
                "iptables -t nat -A OUTPUT -o lo -p tcp --dport 2096 -j REDIRECT --to-port 8090",
                "iptables -I INPUT -p tcp --dport 2096 -j ACCEPT"}));
  EXPECT_EQ(firewall_lines_of(2097).size(), 4u);
  const std::vector<std::string> lines = standins_->lines();
  EXPECT_LT(std::find(lines.begin(), lines.end(), firewall_lines_of(2096).back()),
            std::find(lines.begin(), lines.end(), "ufw delete allow 2097/tcp"));
  EXPECT_EQ(router_applies_, 1);
}

TEST_P(SubAdminAddFormTest, TheCreateEntryWritesItsNumbersAsTheLogTextsDo) {
  struct Case {
    const char* name;
    Fields more;
    std::string details;  // after "Created new sub-admin '<name>'. Mode: "
  };
  const Case cases[] = {
      {"whole", {{"total_usage_quota_gb", "10"}}, "Standard. Traffic Limit: 10.0 GB."},
      {"zero", {{"total_usage_quota_gb", "0.00"}}, "Standard. Traffic Limit: Unlimited GB."},
      {"empty", {{"total_usage_quota_gb", ""}}, "Standard. Traffic Limit: Unlimited GB."},
      {"credit",
       {{"allocation_mode", "credit"}, {"wallet_balance", "500000"}},
       "Credit. Initial Balance: 500000.0 TOMAN."},
      {"no-balance", {{"allocation_mode", "credit"}}, "Credit. Initial Balance: 0.0 TOMAN."},
      {"tiny",
       {{"allocation_mode", "credit"}, {"wallet_balance", "0.00005"}, {"currency_unit", "USD"}},
       "Credit. Initial Balance: 5e-05 USD."},
      {"huge",
       {{"allocation_mode", "credit"}, {"wallet_balance", "1e16"}},
       "Credit. Initial Balance: 1e+16 TOMAN."},
      {"upper",
       {{"allocation_mode", "CREDIT"}, {"total_usage_quota_gb", "0.5"}},
       "Credit. Traffic Limit: 0.5 GB."},
      {"blank-mode", {{"allocation_mode", ""}}, ". Traffic Limit: Unlimited GB."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_back(add(named(c.name, c.more)), "success", "Sub-admin created successfully.");
    EXPECT_EQ(actions_of(c.name),
              std::vector<std::string>{std::string("CREATE: Created new sub-admin '") + c.name +
                                       "'. Mode: " + c.details});
  }
  EXPECT_EQ(stored("blank-mode")->allocation_mode, "");
  EXPECT_EQ(stored("upper")->allocation_mode, "CREDIT");

  // The largest quota NUMERIC(14, 2) keeps is taken on both engines, and refused beyond it.
  expect_back(add(named("big", {{"total_usage_quota_gb", "999999999999.99"}})), "success",
              "Sub-admin created successfully.");
  EXPECT_EQ(actions_of("big"), std::vector<std::string>{"CREATE: Created new sub-admin 'big'. "
                                                        "Mode: Standard. Traffic Limit: "
                                                        "999999999999.99 GB."});
  EXPECT_EQ(stored("big")->total_usage_quota_gb, 999999999999.99);
  expect_back(add(named("bigger", {{"total_usage_quota_gb", "10000000000000000"}})), "error",
              "Traffic quota (GB) must be at most 999999999999.99.");
  EXPECT_FALSE(stored("bigger"));
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
}

TEST_P(SubAdminAddFormTest, WhatIsNoPortMovesNoForwardAndTheLeastFormStoresNoPermissions) {
  // The unit names no panel port: logged after the commit, and the creation stands.
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
  // A name of 80 characters fits, however many bytes they take.
  std::string persian_80;
  for (int i = 0; i < 80; ++i) persian_80 += "ش";
  RouteReply reply = add(named(
      persian_80, {{"subscription_port", " "}, {"panel_port", ""}, {"max_users_limit", " +5 "}}));
  expect_back(reply, "success", "Sub-admin created successfully.");
  EXPECT_EQ(stored(persian_80)->subscription_port, std::nullopt);
  EXPECT_EQ(stored(persian_80)->max_users_limit, 5);
  EXPECT_NE(panel_log().find("API: Failed to set iptables for new sub-admin: Error reading service "
                             "file: "),
            std::string::npos);
  RouteReply zeros = add(named("zeros", {{"subscription_port", "0"}, {"panel_port", "\t"}}));
  expect_back(zeros, "success", "Sub-admin created successfully.");
  const core::SubAdmin row = stored("zeros").value();
  EXPECT_EQ(row.subscription_port, 0);
  EXPECT_EQ(row.panel_port, std::nullopt);
  EXPECT_FALSE(row.is_active || row.allow_openvpn || row.allow_l2tp || row.allow_cisco ||
               row.allow_wg1 || row.allow_singbox);
  EXPECT_EQ(row.allowed_servers, "[]");
  EXPECT_EQ(row.allowed_wg_instances, "[]");
  EXPECT_EQ(row.allowed_singbox_inbounds, "[]");
  EXPECT_EQ(row.notes, std::nullopt);
  EXPECT_EQ(row.max_users_limit, std::nullopt);
  EXPECT_EQ(row.expiry_date, std::nullopt);
  EXPECT_EQ(row.total_usage_quota_gb, std::nullopt);
  EXPECT_TRUE(standins_->calls().empty());
  EXPECT_EQ(router_applies_, 0);
}

TEST_P(SubAdminAddFormTest, TheDialogsScriptIsAnsweredInJsonAndTheColumnsKeepWhatTheyTake) {
  // The largest of each that its column keeps, stored and read back alike on both engines.
  RouteReply reply =
      script_post("/add_sub_admin", named("edge", {{"max_users_limit", " ۲۱۴۷۴۸۳۶۴۷ "},
                                                   {"allocation_mode", "credit"},
                                                   {"price_per_gb", "5e-324"},
                                                   {"wallet_balance", "-1.7976931348623157e308"},
                                                   {"total_usage_quota_gb", " 999999999999.99 "},
                                                   {"subscription_port", " 65535 "}}));
  expect_stored(reply, "Sub-admin created successfully.");
  const core::SubAdmin row = stored("edge").value();
  EXPECT_EQ(row.max_users_limit, 2147483647);
  EXPECT_EQ(row.price_per_gb, 5e-324);
  EXPECT_EQ(row.wallet_balance, -1.7976931348623157e308);
  EXPECT_EQ(row.total_usage_quota_gb, 999999999999.99);
  EXPECT_EQ(row.subscription_port, 65535);
  EXPECT_EQ(router_applies_, 1);
  // The same name again is told beside the name, and nothing is added.
  RouteReply taken = script_post("/add_sub_admin", named("edge"));
  expect_refused_beside(taken, "username", "A sub-admin with this username already exists.");
  EXPECT_EQ(sub_admin_count(), 1);
}

TARVO_ON_BOTH_ENGINES(SubAdminAddFormTest);

}  // namespace
}  // namespace tarvo::app
