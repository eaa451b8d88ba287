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
#include "support/sub_admin_api_fixture.hpp"
#include "web/request/csrf.hpp"

namespace tarvo::app {
namespace {

using json = nlohmann::json;
using testing::Fields;
using testing::RouteReply;

class SubAdminAddFormTest : public testing::SubAdminApiTest {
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
    std::string message;
  };
  const std::string long_name(81, 'n');
  const Case cases[] = {
      {"no fields", {}, "Username and password are required."},
      {"empty password",
       {{"username", "new"}, {"password", ""}},
       "Username and password are required."},
      {"no name", {{"password", "pw"}}, "Username and password are required."},
      {"name taken, before the path", named("shop1", {{"panel_path", "a/b"}}),
       "A sub-admin with this username already exists."},
      {"a slash in the path", named("new", {{"panel_path", "a/b"}}),
       "Panel path must be a single segment. Slash is not allowed."},
      {"a reserved path", named("new", {{"panel_path", "api"}}),
       "This panel path is reserved. Choose another path."},
      {"a taken path", named("new", {{"panel_path", " /Taken/ "}}),
       "This panel path is already used by another sub-admin."},
      {"three decimals", named("new", {{"total_usage_quota_gb", "1.234"}}),
       "Value cannot have more than 2 decimal places."},
      {"a negative quota", named("new", {{"total_usage_quota_gb", "-5"}}),
       "Value must be a positive number (e.g. 10 or 0.5)."},
      {"a quota of .5", named("new", {{"total_usage_quota_gb", ".5"}}),
       "Value must be a positive number (e.g. 10 or 0.5)."},
      {"both ports 22", named("new", {{"subscription_port", "22"}, {"panel_port", "22"}}),
       "Error on Subscription Port: Port 22 is reserved system port."},
      {"Persian digits for 22", named("new", {{"panel_port", persian_22}}),
       "Error on Panel Port: Port 22 is reserved system port."},
      {"the panel's port", named("new", {{"panel_port", "8090"}}),
       "Error on Panel Port: This port is currently used as Main Panel Port."},
      {"another's panel port", named("new", {{"subscription_port", "2097"}}),
       "Error on Subscription Port: Port 2097 is already taken by sub-admin 'shop1' (Panel)."},
      {"another's subscription port", named("new", {{"panel_port", "2098"}}),
       "Error on Panel Port: Port 2098 is already taken by sub-admin 'shop2' (Sub)."},
      {"above the port range", named("new", {{"subscription_port", "70000"}}),
       "Error on Subscription Port: Validation error: Port must be between 1 and 65535."},
      {"beyond 64 bits", named("new", {{"panel_port", "99999999999999999999"}}),
       "Error on Panel Port: Validation error: Port must be between 1 and 65535."},
      {"the same two ports", named("new", {{"subscription_port", "3000"}, {"panel_port", "3000"}}),
       "Subscription Port and Panel Port cannot be the same."},
      {"another date form", named("new", {{"expiry_date", "01/03/2025"}}),
       "An error occurred: time data '01/03/2025' does not match format '%Y-%m-%d'"},
      {"no such day", named("new", {{"expiry_date", "2025-02-30"}}),
       "An error occurred: day is out of range for month"},
      {"a blank after the date", named("new", {{"expiry_date", "2025-03-01 "}}),
       "An error occurred: time data '2025-03-01 ' does not match format '%Y-%m-%d'"},
      {"a name of blanks",
       {{"username", " \t "}, {"password", "pw"}},
       "Username and password are required."},
      {"a quota past its column", named("new", {{"total_usage_quota_gb", "1000000000000"}}),
       "Value must be at most 999999999999.99."},
      // The amounts are read as the API reads them: finite numbers, and no price below 0.
      {"letters for a price", named("new", {{"price_per_gb", "abc"}}),
       "An error occurred: price_per_gb must be a number of 0 or more"},
      {"a negative price", named("new", {{"price_per_gb", " -0.5 "}}),
       "An error occurred: price_per_gb must be a number of 0 or more"},
      {"an endless price", named("new", {{"price_per_gb", "Infinity"}}),
       "An error occurred: price_per_gb must be a number of 0 or more"},
      {"an endless balance", named("new", {{"wallet_balance", "-inf"}}),
       "An error occurred: wallet_balance must be a number"},
      {"no number for the balance", named("new", {{"wallet_balance", "NaN"}}),
       "An error occurred: wallet_balance must be a number"},
      {"a balance past the double range", named("new", {{"wallet_balance", "1e309"}}),
       "An error occurred: wallet_balance must be a number"},
      {"a name of 81", named(long_name),
       "An error occurred: username is longer than 80 characters."},
      {"a mode of 21", named("new", {{"allocation_mode", std::string(21, 'm')}}),
       "An error occurred: allocation_mode is longer than 20 characters."},
      {"a currency of 11", named("new", {{"currency_unit", "تومان-ایران"}}),
       "An error occurred: currency_unit is longer than 10 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_back(add(c.fields), "error", c.message);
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
              "Value must be at most 999999999999.99.");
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
  RouteReply reply = add(
      named(persian_80,
            {{"subscription_port", "abc"}, {"panel_port", "80 80"}, {"max_users_limit", "+5"}}));
  expect_back(reply, "success", "Sub-admin created successfully.");
  EXPECT_EQ(stored(persian_80)->subscription_port, std::nullopt);
  EXPECT_NE(panel_log().find("API: Failed to set iptables for new sub-admin: Error reading service "
                             "file: "),
            std::string::npos);
  RouteReply zeros = add(named("zeros", {{"subscription_port", "0"}, {"panel_port", "+8080"}}));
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

TARVO_ON_BOTH_ENGINES(SubAdminAddFormTest);

}  // namespace
}  // namespace tarvo::app
