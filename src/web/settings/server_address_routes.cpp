#include "web/settings/server_address_routes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "protocols/openvpn/endpoint_domain.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "web/request/host_text_checks.hpp"
#include "web/request/node_view_access.hpp"
#include "web/request/reply.hpp"
#include "web/settings/panel_port_change.hpp"

namespace tarvo::web {
namespace {

// The form field as sent; "" when missing.
std::string field(const http::Request& request, const char* name) {
  const std::string* sent = request.form().get(name);
  return sent ? *sent : std::string();
}

}  // namespace

http::Response update_domain(http::Request& request) {
  const std::string domain = pytext::strip(field(request, "new_domain"));
  if (domain.empty()) return reply(false, "Domain cannot be empty", 400);
  if (auto refusal = host_refusal(domain, ENDPOINT_HOST_REFUSALS)) {
    return reply(false, *refusal, 400);
  }
  auto [ok, message] = openvpn::update_domain_in_files(domain);
  return reply(ok, message, ok ? 200 : 500);
}

http::Response update_server_ip(http::Request& request) {
  const std::string ip = field(request, "new_ip");
  if (ip.empty()) return reply(false, "IP cannot be empty", 400);
  static const regex::Regex dotted_quad(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  if (!dotted_quad.fullmatch(ip)) return reply(false, "Invalid IP format", 400);
  auto [ok, message] = openvpn::update_server_ip_in_files(ip);
  return reply(ok, message, ok ? 200 : 400);
}

http::Response update_openvpn_port_route(http::Request& request) {
  const std::string port = field(request, "new_port");
  if (!pytext::isdigit(port)) return reply(false, INVALID_PORT_MESSAGE, 400);
  auto [ok, message] = openvpn::update_openvpn_port(std::string_view(port));
  return reply(ok, message, ok ? 200 : 400);
}

http::Response update_panel_port_route(http::Request& request, db::Database& db) {
  const std::string port = field(request, "new_port");
  if (!pytext::isdigit(port)) return reply(false, INVALID_PORT_MESSAGE, 400);
  auto [ok, message] = update_panel_port(db, port);
  if (!ok) return reply(false, message, 500);
  return reply(true, "Port updated successfully. Service is restarting...", 200);
}

}  // namespace tarvo::web
