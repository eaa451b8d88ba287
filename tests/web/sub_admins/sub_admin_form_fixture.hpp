#pragma once
// The main admin's sub-admin forms (the add dialog's and the edit page's) through the whole web
// application on loopback, on both engines (the sub-admin API fixture: the unit file giving port
// 8090, the firewall tools and the session tools as recording stand-ins, a counting router
// rebuild), posted as a plain form or as the page script posts them.
#include <string>
#include <utility>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "support/sub_admin_api_fixture.hpp"

namespace tarvo::app::testing {

class SubAdminFormTest : public SubAdminApiTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }

  static std::string edit_path(int64_t id) { return "/edit_sub_admin/" + std::to_string(id); }
  RouteReply page(int64_t id) { return call("GET", edit_path(id), admin()); }
  RouteReply post(int64_t id, const Fields& form) {
    return call("POST", edit_path(id), admin(), form);
  }
  // `form` posted to `path` as the page script posts it: marked as a script's, asking for JSON.
  RouteReply script_post(const std::string& path, const Fields& form) {
    return send("POST", path, admin(), httpclient::form_encode(form), kForm, true,
                {{"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}});
  }

  // The form as the page posts it back for the stored row unchanged (no new password).
  Fields form_of(int64_t id) {
    const core::SubAdmin s = stored(id);
    auto number = [](const auto& v) { return v ? pytext::number_text(*v) : std::string(); };
    auto whole = [](const std::optional<int>& v) { return v ? std::to_string(*v) : ""; };
    Fields f = {
        {"username", s.username},
        {"password", ""},
        {"expiry_date", s.expiry_date ? timeutil::strftime(*s.expiry_date, "%Y-%m-%d") : ""},
        {"max_users_limit", whole(s.max_users_limit)},
        {"total_usage_quota_gb", number(s.total_usage_quota_gb)},
        {"notes", s.notes.value_or("")},
        {"subscription_port", whole(s.subscription_port)},
        {"panel_port", whole(s.panel_port)},
        {"panel_path", s.panel_path.value_or("")},
        {"allocation_mode", s.allocation_mode},
        {"currency_unit", s.currency_unit},
        {"price_per_gb", number(s.price_per_gb)},
        {"wallet_balance", number(s.wallet_balance)},
    };
    const std::pair<const char*, bool> switches[] = {
        {"allow_openvpn", s.allow_openvpn}, {"allow_l2tp", s.allow_l2tp},
        {"allow_cisco", s.allow_cisco},     {"allow_wg1", s.allow_wg1},
        {"allow_singbox", s.allow_singbox}, {"is_active", s.is_active}};
    for (const auto& [name, on] : switches)
      if (on) f.emplace_back(name, "on");
    const std::pair<const char*, const std::optional<std::string>*> lists[] = {
        {"allowed_servers", &s.allowed_servers},
        {"allowed_wg_instances", &s.allowed_wg_instances},
        {"allowed_singbox_inbounds", &s.allowed_singbox_inbounds}};
    for (const auto& [name, text] : lists) {
      if (!*text || (*text)->empty()) continue;
      for (const pyjson::Json& item : pyjson::loads(**text))
        f.emplace_back(name, item.get<std::string>());
    }
    return f;
  }
  // `form` with `field` set to `value` (in place of its values), or dropped for nothing.
  static Fields with(Fields form, const std::string& field, std::optional<std::string> value) {
    std::erase_if(form, [&](const auto& item) { return item.first == field; });
    if (value) form.emplace_back(field, *value);
    return form;
  }

  static nlohmann::json flashes(const std::string& category, const std::string& message) {
    return nlohmann::json::array({nlohmann::json::array({category, message})});
  }
  // The answer: a redirect to `location` with the one flash.
  static void expect_flash(const RouteReply& reply, const std::string& category,
                           const std::string& message, const std::string& location) {
    EXPECT_EQ(reply.status, 302) << reply.body;
    EXPECT_EQ(reply.location, location);
    EXPECT_EQ(reply.session["_flashes"], flashes(category, message));
  }
  // The script's answer to a refused post: 400 with the field and the words beside it, and no
  // flash left for a page.
  static void expect_refused_beside(const RouteReply& reply, const std::string& field,
                                    const std::string& message) {
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json,
              (nlohmann::json{{"success", false}, {"field", field}, {"message", message}}));
    EXPECT_FALSE(reply.session.is_object() && reply.session.contains("_flashes"))
        << reply.session.dump();
  }
  // The script's answer to a stored post: the page to open, which holds the flash.
  static void expect_stored(const RouteReply& reply, const std::string& message) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json,
              (nlohmann::json{{"success", true}, {"message", message}, {"redirect", kManagement}}));
    EXPECT_EQ(reply.session["_flashes"], flashes("success", message));
  }
  static constexpr const char* kManagement = "/sub_admins_management";
  static constexpr const char* kSaved = "Sub-admin updated successfully.";
};

}  // namespace tarvo::app::testing
