// The edit form's field map as a table of posted forms: list fields, the data-limit override,
// the activation choice and its fall-back chains, the five switches by presence, and the L2TP
// and Cisco passwords generated only for a protocol switched on with none posted or stored.
#include "web/users/edit_user.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <cctype>

namespace tarvo::web {
namespace {

using pyjson::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
  const char* name;
  Fields form;
  const char* expect;                       // the keys to compare, as a JSON object
  std::vector<std::string> generated = {};  // keys holding a new password
  std::vector<std::string> absent = {};
  std::function<void(core::User&)> stored = {};
};

bool is_new_password(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c));
         });
}

TEST(EditFormDataTest, FormCases) {
  const FormCase cases[] = {
      {"nothing posted: every switch off, fixed date, empty lists",
       {},
       R"({"selected_nodes": [], "selected_wg_instances": [], "selected_singbox_inbounds": [],
           "activation_type": "fixed_date", "edit_use_flexible_days": false,
           "expiry_date_str": null, "enable_l2tp": false, "enable_cisco": false,
           "enable_wg1": false, "enable_singbox": false, "enable_openvpn": false})",
       {},
       {"l2tp_password", "cisco_password", "data_limit", "pending_activation_days"}},
      {"switches by presence whatever their value",
       {{"enable_openvpn", ""}, {"enable_wg1", "off"}, {"enable_singbox", "0"}},
       R"({"enable_openvpn": true, "enable_wg1": true, "enable_singbox": true,
           "enable_l2tp": false, "enable_cisco": false})"},
      {"every value of the list fields, the first of the others",
       {{"selected_nodes", "3"},
        {"notes", "a"},
        {"selected_nodes", "1"},
        {"notes", "b"},
        {"selected_wg_instances", "wg2"}},
       R"({"selected_nodes": ["3", "1"], "notes": "a", "selected_wg_instances": ["wg2"],
           "selected_singbox_inbounds": []})"},
      {"edit_data_limit replaces data_limit, even empty",
       {{"data_limit", "5"},
        {"edit_data_limit", ""},
        {"data_limit_unit", "GB"},
        {"edit_data_limit_unit", "MB"}},
       R"({"data_limit": "", "data_limit_unit": "MB", "edit_data_limit": ""})"},
      {"data_limit passes without edit_data_limit",
       {{"data_limit", "5"}, {"data_limit_unit", "MB"}},
       R"({"data_limit": "5", "data_limit_unit": "MB"})"},
      {"flexible only with on",
       {{"edit_use_flexible_days", "true"}, {"pending_activation_days", "30"}},
       R"({"activation_type": "fixed_date", "edit_use_flexible_days": false,
           "pending_activation_days": "30", "expiry_date_str": null})"},
      {"flexible with 1 is fixed too",
       {{"edit_use_flexible_days", "1"}},
       R"({"activation_type": "fixed_date", "edit_use_flexible_days": false})"},
      {"flexible: the first non-empty usage days",
       {{"edit_use_flexible_days", "on"},
        {"pending_activation_days", ""},
        {"edit_pending_activation_days_form", "30"},
        {"pending_activation_days_form", "9"},
        {"expiry_date_str", "2024-05-01"}},
       R"({"activation_type": "flexible_days", "edit_use_flexible_days": true,
           "pending_activation_days": "30", "expiry_date_str": "2024-05-01"})"},
      {"flexible: all empty gives the last as posted",
       {{"edit_use_flexible_days", "on"},
        {"pending_activation_days", ""},
        {"pending_activation_days_form", ""}},
       R"({"pending_activation_days": ""})"},
      {"flexible: none posted gives null",
       {{"edit_use_flexible_days", "on"}},
       R"({"pending_activation_days": null})"},
      {"fixed: the first non-empty expiry",
       {{"expiry_date", ""}, {"edit_expiry_date", "2024-06-01"}, {"expiry_date_str", "x"}},
       R"({"expiry_date_str": "2024-06-01", "expiry_date": ""})"},
      {"fixed: all empty gives expiry_date_str as posted",
       {{"expiry_date", ""}, {"expiry_date_str", ""}},
       R"({"expiry_date_str": ""})"},
      {"L2TP on, blank password, none stored: generated",
       {{"enable_l2tp", "on"}, {"l2tp_password", "   "}},
       R"({"enable_l2tp": true})",
       {"l2tp_password"}},
      {"L2TP on, blank password, one stored: passed as posted",
       {{"enable_l2tp", "on"}, {"l2tp_password", "   "}},
       R"({"enable_l2tp": true, "l2tp_password": "   "})",
       {},
       {},
       [](core::User& u) { u.l2tp_password = "kept"; }},
      {"L2TP on, a password: passed untrimmed",
       {{"enable_l2tp", "on"}, {"l2tp_password", " pw "}},
       R"({"l2tp_password": " pw "})"},
      {"Cisco on, not posted, none stored: generated",
       {{"enable_cisco", "on"}},
       R"({"enable_cisco": true, "enable_l2tp": false})",
       {"cisco_password"},
       {"l2tp_password"}},
      {"Cisco off, none stored: nothing generated",
       {{"cisco_password", ""}},
       R"({"enable_cisco": false, "cisco_password": ""})"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::Args form;
    for (const auto& [name, value] : c.form) form.add(name, value);
    core::User user;
    user.username = "u";
    if (c.stored) c.stored(user);
    Json data = edit_form_data(form, user);
    const Json expected = Json::parse(c.expect);
    for (const auto& [key, value] : expected.items()) {
      ASSERT_TRUE(data.contains(key)) << key;
      EXPECT_EQ(data[key], value) << key;
    }
    for (const std::string& key : c.generated) {
      EXPECT_TRUE(data.contains(key) && is_new_password(data[key])) << key << " " << data.dump();
    }
    for (const std::string& key : c.absent) EXPECT_FALSE(data.contains(key)) << key;
  }
}

}  // namespace
}  // namespace tarvo::web
