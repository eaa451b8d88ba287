#include "web/settings/main_server_settings.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/panel_paths.hpp"
#include "core/rules/settings.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "http/session.hpp"
#include "protocols/openvpn/endpoint_domain.hpp"
#include "protocols/openvpn/transport.hpp"
#include "web/request/guards.hpp"
#include "web/request/host_text_checks.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json stored_or(const Json& settings, const char* key, Json fallback) {
  auto it = settings.find(key);
  return it == settings.end() ? fallback : *it;
}

// A request body that is not a JSON object fails as Python's dict access on it would.
void require_object(const Json& body) {
  if (!body.is_object()) {
    throw std::invalid_argument("'" + std::string(body.type_name()) +
                                "' object has no attribute 'get'");
  }
}

// Why the sent endpoint host is refused; nothing for text that passes.
std::optional<std::string> tunnel_ip_refusal(const Json& sent, const std::string& host) {
  if (!pytext::truthy(sent) || (sent.is_string() && host.empty())) {
    return TUNNEL_IP_EMPTY_MESSAGE;
  }
  if (!sent.is_string()) return ENDPOINT_HOST_REFUSALS.format;
  return host_refusal(host, ENDPOINT_HOST_REFUSALS);
}

http::Response failed(const std::string& text) {
  log::error("Error updating mother server settings: {}", text);
  return reply(false, text, 500);
}

}  // namespace

std::optional<http::Response> refuse_unless_main_admin(http::Request& request) {
  if (audit_session(request).user_role == "main_admin") return std::nullopt;
  return reply(false, "Permission denied", 403);
}

http::Response get_show_master_ovpn(http::Request&) {
  return http::Response::json(
      {{"show", stored_or(core::load_settings(), "show_mother_main_config", true)}});
}

http::Response set_show_master_ovpn(http::Request& request) {
  if (auto refusal = refuse_unless_main_admin(request)) return *refusal;
  try {
    Json body = pyjson::loads(request.data());
    require_object(body);
    Json show = stored_or(body, "show", true);
    core::update_settings([&](Json& settings) {
      settings["show_mother_main_config"] = show;
      return true;
    });
    return http::Response::json({{"success", true}});
  } catch (const std::exception& e) {
    log::error("Error in set_show_master_ovpn: {}", e.what());
    return http::Response::json({{"success", false}, {"error", db::shown_error_text(e)}}, 500);
  }
}

http::Response get_admin_path(http::Request& request) {
  if (auto refusal = refuse_unless_main_admin(request)) return *refusal;
  Json settings = core::load_settings();
  return http::Response::json(
      {{"enabled", stored_or(settings, "custom_admin_path_enabled", false)},
       {"path", stored_or(settings, "custom_admin_path", DEFAULT_ADMIN_PATH)}});
}

http::Response update_mother_ovpn_name(http::Request& request) {
  const std::string* sent = request.form().get("mother_ovpn_name");
  std::string name = sent ? pytext::strip(*sent) : std::string();
  if (auto refused = core::too_long("mother_ovpn_name", name, core::SETTING_NAME_MAX)) {
    http::flash(request, *refused, "error");
    return http::Response::redirect(core::panel_url(""));
  }
  if (auto refused = rules::setting_refusal("mother_ovpn_name", name, Json::object())) {
    http::flash(request, *refused, "error");
    return http::Response::redirect(core::panel_url(""));
  }
  core::update_settings([&](Json& settings) {
    settings["mother_ovpn_name"] = name;
    return true;
  });
  http::flash(request, MOTHER_NAME_UPDATED_MESSAGE, "success");
  return http::Response::redirect(core::panel_url(""));
}

http::Response update_openvpn_protocol_route(http::Request& request) {
  if (!audit_session(request).logged_in) return reply(false, "Unauthorized", 401);
  if (auto refusal = refuse_unless_main_admin(request)) return *refusal;
  const std::string* sent = request.form().get("new_protocol");
  std::string transport = sent ? pytext::lower(*sent) : std::string();
  if (transport != "udp" && transport != "tcp") return reply(false, "Invalid protocol", 400);
  auto [ok, message] = openvpn::update_openvpn_protocol(*sent);
  return reply(ok, message, ok ? 200 : 400);
}

http::Response update_mother_server_settings(http::Request& request) {
  try {
    const Json& body = request.json();
    require_object(body);
    const Json sent = stored_or(body, "tunnel_ip", nullptr);
    const std::string host = sent.is_string() ? pytext::strip(sent.get<std::string>()) : "";
    if (auto refusal = tunnel_ip_refusal(sent, host)) return reply(false, *refusal, 400);

    const Json show = stored_or(body, "show_main_config", true);
    const Json name = stored_or(body, "mother_ovpn_name", "Main Server");
    if (auto refusal = refuse_too_long_value("mother_ovpn_name", name, core::SETTING_NAME_MAX)) {
      return *refusal;
    }
    // By the members' rules, as the restore takes the settings.
    for (const auto& [member, value] :
         {std::pair{"show_mother_main_config", &show}, {"mother_ovpn_name", &name}}) {
      if (auto refused = rules::setting_refusal(member, *value, Json::object())) {
        return reply(false, *refused, 400);
      }
    }
    core::update_settings([&](Json& settings) {
      settings["show_mother_main_config"] = show;
      settings["mother_ovpn_name"] = name;
      return true;
    });
    openvpn::point_endpoint_at(host);
    return reply(true, MOTHER_SETTINGS_UPDATED_MESSAGE, 200);
  } catch (const http::HttpError& e) {
    return failed(std::string(db::shown_error_text(e)) + ": " + e.description());
  } catch (const std::exception& e) {
    return failed(db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
