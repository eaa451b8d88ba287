// The custom admin path control as the main admin's page shows it: the stored path in the
// field (escaped), the switch as stored, and nothing without the setting's values.
#include "web/settings/admin_path_setting.hpp"

#include <gtest/gtest.h>

#include "http/templates.hpp"

namespace tarvo::web {
namespace {

std::string render(const pyjson::Json& context) {
  static const http::Templates templates(std::string(TARVO_SOURCE_DIR) + "/templates");
  return templates.render("settings/_admin_path_setting.html", context);
}

std::string control(const pyjson::Json& settings) {
  return render({{"admin_path_setting", admin_path_setting_context(settings)}});
}

TEST(AdminPathSettingControl, ShowsTheStoredValues) {
  struct Case {
    const char* settings;
    const char* field;
    bool checked;
  };
  for (const Case& c : {
           Case{R"({})", R"(value="")", false},
           Case{R"({"custom_admin_path": "adm", "custom_admin_path_enabled": true})",
                R"(value="adm")", true},
           Case{R"({"custom_admin_path": "x\"<y", "custom_admin_path_enabled": "yes"})",
                R"(value="x&quot;&lt;y")", true},
           Case{R"({"custom_admin_path": 7, "custom_admin_path_enabled": 0})", R"(value="")",
                false},
       }) {
    std::string html = control(pyjson::loads(c.settings));
    EXPECT_NE(html.find(c.field), std::string::npos) << c.settings << "\n" << html;
    EXPECT_EQ(html.find("checked") != std::string::npos, c.checked) << c.settings;
    EXPECT_NE(html.find("Saving restarts the panel."), std::string::npos);
  }
  EXPECT_EQ(render(pyjson::Json::object()).find("admin-path-form"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web
