// The settings members' rules: the values the settings forms write pass (switches and records as
// loosely as those forms keep them), the nearest ones they do not write are refused naming the
// member (and the record's field), and members the panel does not read pass as they are.
#include "core/rules/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::rules {
namespace {

using pyjson::Json;

TEST(SettingsMemberRules, TheFormsValuesPassAndTheRestIsRefusedByName) {
  const Json good = pyjson::loads(R"({
    "api_keys": [{"key": "AbC-09_x", "description": "ci", "created_at": "2025-03-01 10:00:00",
                  "is_active": true}],
    "mother_ovpn_name": "main server", "show_mother_main_config": true,
    "tunnel_profiles": [{"id": 1700000000000, "name": "Tunnel", "address": "t.example",
                         "show_wg1": false, "allowed_wg_instances": "[\"wg2\"]",
                         "allowed_openvpn_ports": null, "visible": true}],
    "multi_server_config": {"enabled": true, "selected_servers": ["main_config_0_1194_udp"]},
    "ovpn_filename_format": [{"type": "tag", "value": "username"},
                             {"type": "static", "value": "_"}],
    "subpage_app_links": {"android": "https://example.com/app.apk"},
    "cisco_default_port": 4443, "wg1_default_port": "51821", "wg1_dns": "1.1.1.1, 8.8.8.8",
    "wg1_mtu": "", "wg1_keepalive": "25", "wg1_allowed_ips": "0.0.0.0/0, ::/0",
    "wg1_subnet": "10.201.0.0/16", "cheater_ban_duration_minutes": 0,
    "subscription_default_lang": "fa", "calendar_system": "jalali", "session_timeout_hours": 24,
    "panel_logo_url": "/panel_logo_asset?v=1700000000", "main_openvpn_display_name": null,
    "telegram": {"enabled": false, "token": "1:x", "chat_id": -100123, "interval_hours": 6,
                 "proxy_url": ""},
    "auto_backup_hour": 23, "auto_backup_minute": 59, "auto_backup_timezone": "Asia/Tehran",
    "l2tp_default_psk": "abcDEF123_-abcDEF123_-ab", "subscription_protocol": "https",
    "main_admin_custom_subpage_html": "<p>\n\thi</p>", "custom_admin_path": "admin-panel",
    "custom_admin_path_enabled": true, "db_pass": "any\nthing", "own_member": "x\ny"
  })");
  EXPECT_EQ(settings_refusals(good), std::vector<std::string>{});

  struct Case {
    const char* member;
    Json value;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"wg1_dns", "1.1.1.1\nPostUp = touch /tmp/x",
       "wg1_dns must be one line without control characters (it holds a line feed)"},
      {"wg1_allowed_ips", "0.0.0.0/0\tPostUp = x",
       "wg1_allowed_ips must be one line without control characters (it holds a tab)"},
      {"wg1_default_port", 70000, "wg1_default_port must be a port from 1 to 65535 (70000)"},
      {"wg1_mtu", "-5", "wg1_mtu must be a whole number of 0 or more, or empty (\"-5\")"},
      {"wg1_subnet", "10.0.0.0/64",
       "wg1_subnet must be an IPv4 network such as 10.0.0.0/24 "
       "('10.0.0.0/64')"},
      {"calendar_system", "mayan", "calendar_system must be one of gregorian, jalali ('mayan')"},
      {"session_timeout_hours", 0, "session_timeout_hours must be from 1 to 2147483647 (0)"},
      {"auto_backup_hour", 24, "auto_backup_hour must be from 0 to 23 (24)"},
      {"auto_backup_timezone", "../../etc/passwd",
       "auto_backup_timezone must be a time-zone name such as Asia/Tehran (\"../../etc/passwd\")"},
      {"enable_dynamic_zip", Json::array({1}), "enable_dynamic_zip must be true or false ([1])"},
      {"mother_ovpn_name", "main\r\nremote evil 1194",
       "mother_ovpn_name must be one line without control characters (it holds a carriage "
       "return)"},
      {"tunnel_profiles", Json::parse(R"([{"address": "ok.example"}, {"address": "a b"}])"),
       "tunnel_profiles[1].address must be a host name or IPv4 address (letters, digits, dots "
       "and hyphens, without a scheme, path, blank or port) ('a b')"},
      {"tunnel_profiles", Json::parse(R"([{"allowed_wg_instances": "{\"a\":1}"}])"),
       "tunnel_profiles[0].allowed_wg_instances must be a JSON list of names ('{\"a\":1}')"},
      {"api_keys", Json::parse(R"([{"key": "a b"}])"),
       "api_keys[0].key must be a token of letters, digits, \"-\" and \"_\" ('a b')"},
      {"telegram", Json::parse(R"({"interval_hours": 0})"),
       "telegram.interval_hours must be from 1 to 2147483647 (0)"},
      {"ovpn_filename_format",
       Json::parse(
           R"([{"type": "tag", "value": "username"}, {"type": "static", "value": "a\nb"}])"),
       "ovpn_filename_format[1].value must be one line without control characters (it holds a "
       "line feed)"},
      {"panel_logo_url", "/panel_logo_asset?v=1\r\nX: y",
       "panel_logo_url must be one line without control characters (it holds a carriage return)"},
      {"l2tp_default_psk", "a\"b",
       "l2tp_default_psk must be a key without quotes, colons or "
       "control characters (\"a\\\"b\")"},
      {"main_admin_custom_subpage_script", std::string("x\0y", 3),
       "main_admin_custom_subpage_script must hold no control character but line breaks and "
       "tabs (it holds a NUL)"},
      {"custom_admin_path", "ad min",
       "custom_admin_path must be 1 to 50 letters, digits, \"-\" or \"_\" while it is enabled "
       "(\"ad min\")"},
  };
  for (const Case& c : cases) {
    Json document = good;
    document[c.member] = c.value;
    EXPECT_EQ(settings_refusals(document), std::vector<std::string>{c.refusal}) << c.member;
  }
  // The custom path is checked by its form only while it is switched on.
  Json off = good;
  off["custom_admin_path_enabled"] = false;
  off["custom_admin_path"] = "ad min";
  EXPECT_EQ(settings_refusals(off), std::vector<std::string>{});
  // What the switch routes and the readers take as they are: words for switches, an element of
  // another kind, a member of another shape.
  Json loose = good;
  loose["enable_dynamic_zip"] = "false";
  loose["tunnel_profiles"][0]["show_l2tp"] = "off";
  loose["tunnel_profiles"][0]["allowed_openvpn_ports"] = "[0, 3]";
  loose["ovpn_filename_format"].push_back({{"type", "note"}, {"value", "x"}});
  loose["multi_server_config"] = 5;
  EXPECT_EQ(settings_refusals(loose), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo::rules
