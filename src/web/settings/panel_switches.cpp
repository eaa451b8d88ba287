#include "web/settings/panel_switches.hpp"

#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/rules/settings.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "web/request/json_body.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

void store(const char* key, const Json& value) {
  core::update_settings([&](Json& settings) {
    settings[key] = value;
    return true;
  });
}

// A switch view: the body member (or its default) stored as sent; every failure answered 500.
http::Response save_switch(http::Request& request, const char* member, bool fallback,
                           const char* key, const char* done) {
  try {
    Json value = member_or(json_object_body_caught(request), member, fallback);
    if (auto refusal = refuse_too_long_value(member, value, core::SETTING_NAME_MAX))
      return *refusal;
    store(key, value);
    return reply(true, done);
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e), 500);
  }
}

}  // namespace

http::Response save_subscription_lang(http::Request& request) {
  Json lang = member_or(json_object_body(request), "lang", nullptr);
  if (lang != "en" && lang != "fa") return reply(false, "Invalid language selected.", 400);
  store("subscription_default_lang", lang);
  return reply(true, "Default subscription language saved.");
}

http::Response save_dynamic_zip_setting(http::Request& request) {
  return save_switch(request, "enabled", false, "enable_dynamic_zip",
                     "Dynamic ZIP setting updated.");
}

http::Response save_calendar_system(http::Request& request) {
  try {
    Json system = member_or(json_object_body_caught(request), "system", "gregorian");
    if (system != "gregorian" && system != "jalali") {
      return reply(false, "Invalid calendar system.", 400);
    }
    store("calendar_system", system);
    return reply(true, "Calendar system updated.");
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response save_singbox_subscription_display_setting(http::Request& request) {
  return save_switch(request, "enabled", true, "singbox_simplified_subscription_box",
                     "sing-box subscription display setting updated.");
}

http::Response update_subscription_domain(http::Request& request) {
  const std::string* sent = request.form().get("new_domain");
  const std::string domain = sent ? pytext::strip(*sent) : std::string();
  if (auto refusal = refuse_too_long("new_domain", domain, core::SETTING_HOST_MAX)) {
    return *refusal;
  }
  if (auto refused = rules::setting_refusal("subscription_domain", domain, Json::object())) {
    return reply(false, *refused, 400);
  }
  store("subscription_domain", domain);
  return reply(true, "Subscription domain updated successfully.");
}

http::Response update_subscription_settings(http::Request& request) {
  const Json& body = json_object_body(request);
  std::string domain = trimmed_text_member(body, "domain", "");
  std::string protocol = trimmed_text_member(body, "protocol", "https");
  if (protocol != "http" && protocol != "https") return reply(false, "Invalid protocol.", 400);
  if (auto refusal = refuse_too_long("domain", domain, core::SETTING_HOST_MAX)) return *refusal;
  if (auto refused = rules::setting_refusal("subscription_domain", domain, Json::object())) {
    return reply(false, *refused, 400);
  }
  core::update_settings([&](Json& settings) {
    settings["subscription_domain"] = domain;
    settings["subscription_protocol"] = protocol;
    return true;
  });
  return reply(true, "Subscription settings updated successfully.");
}

http::Response save_session_timeout(http::Request& request, const Panel& panel) {
  const std::string* sent = request.form().get("hours");
  std::optional<int64_t> hours = sent ? pytext::to_int(*sent) : std::optional<int64_t>(24);
  if (!hours) return reply(false, "Invalid number format.", 400);
  if (*hours < 1) return reply(false, "Timeout must be at least 1 hour.", 400);
  if (*hours > MAX_SESSION_TIMEOUT_HOURS) {
    return reply(false, "Timeout must be at most 8760 hours.", 400);
  }
  try {
    store("session_timeout_hours", *hours);
    panel.sessions().set_lifetime(static_cast<double>(*hours) * 3600);
    return reply(true, "Session timeout set to " + std::to_string(*hours) + " hours.");
  } catch (const std::exception& e) {
    log::error("Error saving session timeout: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

http::Response update_admin_telegram_id(http::Request& request) {
  const std::string id = trimmed_text_member(json_object_body(request), "telegram_id", "");
  if (auto refusal = refuse_too_long("telegram_id", id, core::SETTING_NAME_MAX)) return *refusal;
  store("admin_telegram_id", id);
  return reply(true, "Admin Telegram contact updated.");
}

}  // namespace tarvo::web
