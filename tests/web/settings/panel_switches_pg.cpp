// The main admin's panel switches, subscription address, session timeout and contact, and a
// sub-admin's own contact and calendar, through the web application on both engines: what
// each stores in the settings file or the sub-admin's row, and what each refuses untouched.
#include "support/user_route_fixture.hpp"

namespace tarvo::app::testing {
namespace {

using AnyOrder = nlohmann::json;

// Sends each request as the main admin or a sub-admin, then compares the reply with what was
// really stored. The settings file and the sub-admin's row are read again for each check, so a
// reply that claims success without a write would be noticed. Tables of cases cover the routes and
// values that share one reply shape. The other tests run their requests in sequence, where a value
// saved earlier is the baseline that a later refusal must leave in place.
AnyOrder said(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

class PanelSwitchesTest : public UserRouteTest {
 protected:
  pyjson::Json stored() { return pyjson::loads(root().read("/root/settings.json")); }
  // The id must belong to an existing sub-admin, since value() throws on an empty result.
  core::SubAdmin seller_row(int64_t id) {
    db::UnitOfWork uow(database());
    return core::sub_admins().get(uow, id).value();
  }
};

TEST_P(PanelSwitchesTest, SwitchesStoreWhatTheyAreSentAndTheDefaultsComeAlong) {
  struct Case {
    const char* path;
    const char* body;
    const char* key;
    // Holds any JSON type, because the stored type is checked too: the text "false" must not turn
    // into the boolean false.
    pyjson::Json value;
    const char* message;
  };
  // A body of {} shows each route's default: false for the ZIP setting, gregorian for the
  // calendar, true for the simplified box. The language route has none.
  const Case cases[] = {
      {"/save_subscription_lang", R"({"lang": "fa"})", "subscription_default_lang", "fa",
       "Default subscription language saved."},
      {"/save_dynamic_zip_setting", "{}", "enable_dynamic_zip", false,
       "Dynamic ZIP setting updated."},
      {"/save_dynamic_zip_setting", R"({"enabled": "false"})", "enable_dynamic_zip", "false",
       "Dynamic ZIP setting updated."},
      {"/save_calendar_system", "{}", "calendar_system", "gregorian", "Calendar system updated."},
      {"/save_calendar_system", R"({"system": "jalali"})", "calendar_system", "jalali",
       "Calendar system updated."},
      {"/save_singbox_subscription_display_setting", "{}", "singbox_simplified_subscription_box",
       true, "sing-box subscription display setting updated."},
      {"/save_singbox_subscription_display_setting", R"({"enabled": false})",
       "singbox_simplified_subscription_box", false,
       "sing-box subscription display setting updated."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    // A fresh file for each case, so a key left by the case before cannot make this one pass.
    root().write("/root/settings.json", R"({"kept": 1})");
    RouteReply r = post_json(c.path, admin(), c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, said(true, c.message));
    pyjson::Json now = stored();
    EXPECT_EQ(now[c.key], c.value);
    // A key the route knows nothing about survives the rewrite of the file.
    EXPECT_EQ(now["kept"], 1);
    // The defaults of the settings store are written along with the changed key.
    if (std::string(c.key) != "calendar_system") {
      // Left out for the calendar route, whose second case has just stored jalali under this key.
      EXPECT_EQ(now["calendar_system"], "gregorian");
    }
  }
  // A sub-admin is redirected and gets no JSON refusal.
  EXPECT_EQ(post_json("/save_dynamic_zip_setting", seller(sub_admin()), "{}").status, 302);
}

TEST_P(PanelSwitchesTest, RefusedValuesLeaveTheSettingsAlone) {
  root().write("/root/settings.json", R"({"subscription_default_lang": "en"})");
  // The language must match exactly: other case or a leading blank is refused, and so is a missing
  // value.
  for (const char* body : {R"({"lang": "FA"})", R"({"lang": " fa"})", "{}"}) {
    RouteReply r = post_json("/save_subscription_lang", admin(), body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json, said(false, "Invalid language selected."));
  }
  RouteReply capital = post_json("/save_calendar_system", admin(), R"({"system": "Jalali"})");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.json, said(false, "Invalid calendar system."));
  // Bodies that are no JSON object: the catching views answer 500 with the reason.
  for (const char* path : {"/save_calendar_system", "/save_dynamic_zip_setting",
                           "/save_singbox_subscription_display_setting"}) {
    SCOPED_TRACE(path);
    // Sends form fields where the route expects JSON; the array below is valid JSON but no object.
    RouteReply form = call("POST", path, admin(), {{"system", "jalali"}});
    EXPECT_EQ(form.status, 500);
    EXPECT_EQ(form.json["success"], false);
    EXPECT_FALSE(form.json["message"].get<std::string>().empty());
    EXPECT_EQ(post_json(path, admin(), "[1]").status, 500);
  }
  RouteReply form = call("POST", "/save_subscription_lang", admin(), {{"lang", "fa"}});
  // Only some error status is required of this route, unlike the 500 of the three above.
  EXPECT_GE(form.status, 400);
  // Compares the file's text, so even a rewrite that merely added the defaults would fail.
  EXPECT_EQ(root().read("/root/settings.json"), R"({"subscription_default_lang": "en"})");
}

TEST_P(PanelSwitchesTest, SubscriptionAddressIsStoredTrimmed) {
  // This route reads a form field, and blanks alone are accepted: they clear the address.
  RouteReply cleared = call("POST", "/update_subscription_domain", admin(), {{"new_domain", "  "}});
  EXPECT_EQ(cleared.json, said(true, "Subscription domain updated successfully."));
  EXPECT_EQ(stored()["subscription_domain"], "");
  call("POST", "/update_subscription_domain", admin(),
       {{"new_domain", " Sub.Example.org:8443/x "}});
  // Only the outer blanks go; capitals, port and path are kept as typed.
  EXPECT_EQ(stored()["subscription_domain"], "Sub.Example.org:8443/x");

  RouteReply defaults = post_json("/update_subscription_settings", admin(), "{}");
  EXPECT_EQ(defaults.json, said(true, "Subscription settings updated successfully."));
  // A missing domain is stored as empty, so the address saved just above is lost and not kept.
  EXPECT_EQ(stored()["subscription_domain"], "");
  EXPECT_EQ(stored()["subscription_protocol"], "https");
  post_json("/update_subscription_settings", admin(),
            R"({"domain": " Panel.Example ", "protocol": " http "})");
  EXPECT_EQ(stored()["subscription_domain"], "Panel.Example");
  // The protocol is trimmed before it is checked, so " http " passes.
  EXPECT_EQ(stored()["subscription_protocol"], "http");

  const std::string before = root().read("/root/settings.json");
  // Capitals are refused in the protocol, and the valid domain sent with it must not be saved
  // either.
  RouteReply capital = post_json("/update_subscription_settings", admin(),
                                 R"({"domain": "x", "protocol": "HTTPS"})");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.json, said(false, "Invalid protocol."));
  // A domain of another type is the client's error, named.
  RouteReply number = post_json("/update_subscription_settings", admin(), R"({"domain": 5})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.json, said(false, "domain must be text"));
  // One comparison covers both refusals above.
  EXPECT_EQ(root().read("/root/settings.json"), before);
}

TEST_P(PanelSwitchesTest, SessionTimeoutIsStoredAndAppliedWithinItsBounds) {
  struct Case {
    // No value means the field is not sent at all, which differs from an empty one: the first
    // gives 24 hours, the second is an invalid number.
    std::optional<std::string> hours;
    int status;
    const char* message;
  };
  // 1 and 8760 are the accepted ends of the range, with 0 and 8761 just outside. The accepted
  // cases come first, so the refused ones have a stored value to preserve.
  const Case cases[] = {
      {std::nullopt, 200, "Session timeout set to 24 hours."},
      {"1", 200, "Session timeout set to 1 hours."},
      {"8760", 200, "Session timeout set to 8760 hours."},
      {"0", 400, "Timeout must be at least 1 hour."},
      {"-5", 400, "Timeout must be at least 1 hour."},
      {"8761", 400, "Timeout must be at most 8760 hours."},
      {"1.5", 400, "Invalid number format."},
      {"", 400, "Invalid number format."},
      {"12h", 400, "Invalid number format."},
  };
  int64_t last = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours.value_or("(none)"));
    Fields form;
    if (c.hours) form.emplace_back("hours", *c.hours);
    RouteReply r = call("POST", "/save_session_timeout", admin(), form);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, said(c.status == 200, c.message));
    // Holds the last accepted value. After the third case it stays 8760, which each refusal must
    // leave both in the file and in the running sessions.
    if (c.status == 200) last = c.hours ? std::stoll(*c.hours) : 24;
    EXPECT_EQ(stored()["session_timeout_hours"], last);
    // The lifetime is in seconds, so 24 hours become 86400. It is read from the running panel,
    // which shows that the change applies without a restart.
    EXPECT_EQ(web_->panel().sessions().lifetime(), static_cast<double>(last) * 3600);
  }
}

TEST_P(PanelSwitchesTest, ContactsAreStoredTrimmedForTheMainAdminAndEachSubAdmin) {
  RouteReply main =
      post_json("/update_admin_telegram_id", admin(), R"({"telegram_id": "  @panel_help "})");
  EXPECT_EQ(main.json, said(true, "Admin Telegram contact updated."));
  EXPECT_EQ(stored()["admin_telegram_id"], "@panel_help");
  post_json("/update_admin_telegram_id", admin(), "{}");
  // A missing contact clears the one stored before.
  EXPECT_EQ(stored()["admin_telegram_id"], "");

  int64_t shop = sub_admin();
  RouteReply empty = call("GET", "/get_sub_admin_contact", seller(shop));
  // A contact that was never set is answered as empty text, not as null.
  EXPECT_EQ(empty.json, AnyOrder({{"success", true}, {"telegram_id", ""}}));
  RouteReply set =
      post_json("/update_sub_admin_contact", seller(shop), R"({"telegram_id": " @shop "})");
  EXPECT_EQ(set.json, said(true, "Your contact info updated successfully."));
  EXPECT_EQ(call("GET", "/get_sub_admin_contact", seller(shop)).json,
            AnyOrder({{"success", true}, {"telegram_id", "@shop"}}));

  RouteReply capital =
      post_json("/save_sub_admin_calendar_system", seller(shop), R"({"system": "Jalali"})");
  EXPECT_EQ(capital.status, 400);
  EXPECT_EQ(capital.json, said(false, "Invalid calendar system."));
  post_json("/save_sub_admin_calendar_system", seller(shop), R"({"system": "jalali"})");
  EXPECT_EQ(seller_row(shop).calendar_system, "jalali");
  RouteReply reset = post_json("/save_sub_admin_calendar_system", seller(shop), "{}");
  EXPECT_EQ(reset.json, said(true, "Calendar system updated."));
  // A body without a system puts the calendar back to gregorian, replacing the jalali just stored.
  EXPECT_EQ(seller_row(shop).calendar_system, "gregorian");
  // The calendar is saved in the same row as the contact and must not disturb it.
  EXPECT_EQ(seller_row(shop).telegram_id, "@shop");

  // A non-text contact is the client's error and changes nothing; the main admin has no
  // sub-admin contact.
  RouteReply number = post_json("/update_sub_admin_contact", seller(shop), R"({"telegram_id": 5})");
  EXPECT_EQ(number.status, 400);
  EXPECT_EQ(number.json, said(false, "telegram_id must be text"));
  EXPECT_EQ(seller_row(shop).telegram_id, "@shop");
  // The main admin is redirected, just as a sub-admin is on the main admin's routes.
  EXPECT_EQ(call("GET", "/get_sub_admin_contact", admin()).status, 302);
}

TARVO_ON_BOTH_ENGINES(PanelSwitchesTest);

}  // namespace
}  // namespace tarvo::app::testing
