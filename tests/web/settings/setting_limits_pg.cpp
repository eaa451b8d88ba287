// Values too long for the settings document are refused with a 400 that names the field, and
// nothing is stored; a value at the limit, counted in characters, is stored.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using testing::Fields;
using testing::RouteReply;

// `n` characters of two bytes each.
std::string text_of(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\u00e9";
  return out;
}

std::string json_text(const std::string& value) {
  return pyjson::dumps(pyjson::Json(value));
}

class SettingLimitsTest : public testing::UserRouteTest {
 protected:
  std::string settings_file() { return root().read("/root/settings.json"); }
};

TEST_P(SettingLimitsTest, OverlongValuesAreRefusedAndNothingIsStored) {
  struct Case {
    const char* path;
    const char* field;
    size_t limit;
    // The request with the value: a form of one field, or a JSON body.
    std::function<RouteReply(const std::string&)> send;
  };
  auto json_member = [this](const char* path, const char* member, const char* rest = "") {
    return [=, this](const std::string& value) {
      return post_json(path, admin(),
                       "{\"" + std::string(member) + "\": " + json_text(value) + rest + "}");
    };
  };
  auto form_field = [this](const char* path, const char* field) {
    return [=, this](const std::string& value) {
      return call("POST", path, admin(), Fields{{field, value}});
    };
  };
  const std::vector<Case> cases = {
      {"/api/v1/apikeys", "description", core::SETTING_NAME_MAX,
       json_member("/api/v1/apikeys", "description")},
      {"/update_mother_server_settings", "mother_ovpn_name", core::SETTING_NAME_MAX,
       json_member("/update_mother_server_settings", "mother_ovpn_name",
                   ", \"tunnel_ip\": \"t.example\"")},
      {"/update_admin_telegram_id", "telegram_id", core::SETTING_NAME_MAX,
       json_member("/update_admin_telegram_id", "telegram_id")},
      {"/update_subscription_settings", "domain", core::SETTING_HOST_MAX,
       json_member("/update_subscription_settings", "domain")},
      {"/save_dynamic_zip_setting", "enabled", core::SETTING_NAME_MAX,
       json_member("/save_dynamic_zip_setting", "enabled")},
      {"/save_wg1_settings", "wg1_dns", core::SETTING_TEXT_MAX,
       json_member("/save_wg1_settings", "wg1_dns", ", \"port\": 51820")},
      {"/add_tunnel_profile/main/0", "name", core::SETTING_NAME_MAX,
       json_member("/add_tunnel_profile/main/0", "name", ", \"address\": \"t.example\"")},
      {"/save_telegram_settings", "The Telegram settings", core::SETTING_TEXT_MAX,
       json_member("/save_telegram_settings", "caption")},
      {"/update_subscription_domain", "new_domain", core::SETTING_HOST_MAX,
       form_field("/update_subscription_domain", "new_domain")},
      {"/save_custom_subpage", "custom_script", core::SETTING_PAGE_MAX,
       form_field("/save_custom_subpage", "custom_script")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = settings_file();
    RouteReply reply = c.send(text_of(c.limit + 1));
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json["message"], std::string(c.field) + " is too long");
    EXPECT_EQ(settings_file(), before);
  }
}

TEST_P(SettingLimitsTest, AKeyRequestThatIsNoObjectIsTheClientsError) {
  const std::string before = settings_file();
  RouteReply reply = post_json("/api/v1/apikeys", admin(), R"(["a key"])");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json["message"], "the body must be a JSON object");
  EXPECT_EQ(settings_file(), before);
}

TEST_P(SettingLimitsTest, ValuesAtTheLimitAreStoredAndTheFormRouteFlashesTheRefusal) {
  const std::string longest = text_of(core::SETTING_NAME_MAX);
  ASSERT_EQ(
      post_json("/api/v1/apikeys", admin(), "{\"description\": " + json_text(longest) + "}").status,
      200);
  EXPECT_EQ(core::load_settings()["api_keys"][0]["description"], longest);

  ASSERT_EQ(
      call("POST", "/update_mother_ovpn_name", admin(), {{"mother_ovpn_name", longest}}).status,
      302);
  EXPECT_EQ(core::load_settings()["mother_ovpn_name"], longest);
  RouteReply refused =
      call("POST", "/update_mother_ovpn_name", admin(), {{"mother_ovpn_name", longest + "x"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.session["_flashes"][0][1], "mother_ovpn_name is too long");
  EXPECT_EQ(core::load_settings()["mother_ovpn_name"], longest);

  // A sub-admin's key description goes to its own table, as long as its column takes.
  const int64_t shop = sub_admin();
  const std::string column = text_of(100);
  EXPECT_EQ(post_json("/sub_admin/api/keys", seller(shop),
                      "{\"description\": " + json_text(column + "x") + "}")
                .json["message"],
            "description is too long");
  EXPECT_EQ(
      post_json("/sub_admin/api/keys", seller(shop), "{\"description\": " + json_text(column) + "}")
          .status,
      200);
}

TARVO_ON_BOTH_ENGINES(SettingLimitsTest);

}  // namespace
}  // namespace tarvo::app
