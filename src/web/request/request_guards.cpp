#include "web/request/request_guards.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "web/request/request_settings.hpp"

namespace tarvo::web {
namespace {

// PANEL_PORT's value as a number, read afresh on each call (it may change while the panel
// runs); the last text seen and its number are kept by each thread, so a value that stays costs
// a compare.
std::optional<int64_t> env_port(const char* env) {
  thread_local std::string text;
  thread_local std::optional<int64_t> number;
  thread_local bool known = false;
  if (!known || text != env) {
    number = pytext::to_int(env);
    text = env;
    known = true;
  }
  return number;
}

// The main panel port: PANEL_PORT when set, else the unit file's (the listening port
// without a unit); nothing when the unit gives none.
std::optional<int64_t> main_panel_port() {
  if (const char* env = std::getenv("PANEL_PORT")) return env_port(env);
  try {
    return core::effective_panel_port();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string setting_text(const pyjson::Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return "";
  std::string text = it->is_string() ? it->get<std::string>() : pytext::str(*it);
  return text == "0" ? "" : text;
}

bool any_sub_admin_with(db::Database& db, const char* column, int64_t port) {
  db::UnitOfWork uow(db);
  return core::sub_admins().count(uow, std::string("WHERE ") + column + " = :p", {{"p", port}}) > 0;
}

bool allowed_path(const std::string& path) {
  for (const char* prefix : SUBSCRIPTION_PORT_PATHS) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<http::Response> enforce_custom_path_protection(http::Request& request) {
  if (request.path != "/") return std::nullopt;
  const pyjson::Json& settings = request_settings(request);
  auto it = settings.find("custom_admin_path_enabled");
  if (it != settings.end() && pytext::truthy(*it)) http::abort(404);
  return std::nullopt;
}

std::optional<std::string> request_port_text(const http::Request& request) {
  // A port-forwarding rule brought the connection from another port: that port is the one the
  // client used, whatever its Host header says.
  if (request.arrival_port != 0 && request.arrival_port != request.local_port) {
    return std::to_string(request.arrival_port);
  }
  std::string host = request.header("Host");
  auto colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return host.substr(colon + 1);
}

namespace {

// The port the request arrived on (its text and number) when it is one the sub-admins' ports
// must be compared with: nothing for a port given in no usable form and for the panel's own
// port (which lets the request go on before the sub-admins' panel ports, and needs no query).
std::optional<std::pair<std::string, int64_t>> port_to_check(const http::Request& request) {
  std::optional<std::string> port_text = request_port_text(request);
  if (!port_text || !pytext::is_ascii_digits(*port_text)) return std::nullopt;
  std::optional<int64_t> port = pytext::to_int(*port_text);
  if (!port) return std::nullopt;
  if (auto panel = main_panel_port(); panel && *panel == *port) return std::nullopt;
  return std::pair{*port_text, *port};
}

}  // namespace

bool subscription_port_check_may_block(const http::Request& request) {
  try {
    return port_to_check(request).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

std::optional<http::Response> restrict_access_on_subscription_port(http::Request& request,
                                                                   db::Database& db) {
  try {
    auto checked = port_to_check(request);
    if (!checked) return std::nullopt;
    const pyjson::Json& settings = request_settings(request);
    std::string main_sub_port = setting_text(settings, "subscription_port");
    const auto& [port_text, port] = *checked;
    if (any_sub_admin_with(db, "panel_port", port)) return std::nullopt;
    bool restricted = (!main_sub_port.empty() && main_sub_port == port_text) ||
                      any_sub_admin_with(db, "subscription_port", port);
    if (!restricted || allowed_path(request.path)) return std::nullopt;
    log::warning("Stealth Block: Admin access attempt on sub port ({}) for path: {}", port,
                 log::shown(request.path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  http::abort(404);
}

}  // namespace tarvo::web
