#include "web/mother_server_settings.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "protocols/openvpn/endpoint_domain.hpp"
#include "web/host_text_checks.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

Json member_or(const Json& body, const char* key, Json fallback) {
  auto it = body.find(key);
  return it == body.end() ? fallback : *it;
}

http::Response reply(bool success, std::string_view message, int status) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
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

http::Response update_mother_server_settings(http::Request& request) {
  try {
    const Json& body = request.json();
    if (!body.is_object()) {
      throw std::invalid_argument("'" + std::string(body.type_name()) +
                                  "' object has no attribute 'get'");
    }
    const Json sent = member_or(body, "tunnel_ip", nullptr);
    const std::string host = sent.is_string() ? pytext::strip(sent.get<std::string>()) : "";
    if (auto refusal = tunnel_ip_refusal(sent, host)) return reply(false, *refusal, 400);

    const Json show = member_or(body, "show_main_config", true);
    const Json name = member_or(body, "mother_ovpn_name", "Main Server");
    core::update_settings([&](Json& settings) {
      settings["show_mother_main_config"] = show;
      settings["mother_ovpn_name"] = name;
      return true;
    });
    openvpn::point_endpoint_at(host);
    return reply(true, MOTHER_SETTINGS_UPDATED_MESSAGE, 200);
  } catch (const http::HttpError& e) {
    return failed(std::string(e.what()) + ": " + e.description());
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

}  // namespace tarvo::web
