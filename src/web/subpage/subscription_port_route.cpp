#include "web/subpage/subscription_port_route.hpp"

#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/panel_unit.hpp"
#include "core/settings.hpp"
#include "web/request/reply.hpp"
#include "web/settings/firewall_port_rules.hpp"
#include "web/settings/port_forwards.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The decimal text of the stored subscription port; "" when none is set.
std::string stored_port_text() {
  const std::shared_ptr<const Json> kept_settings = core::settings_snapshot();
  const Json& settings = *kept_settings;
  auto it = settings.find("subscription_port");
  if (it == settings.end() || !pytext::truthy(*it)) return "";
  if (std::optional<int64_t> number = pytext::int_of(*it)) return std::to_string(*number);
  return pytext::str(*it);
}

http::Response remove_subscription_port(db::Database& db, const std::string& stored,
                                        int64_t panel_port) {
  if (!stored.empty()) aggressive_clear_port_rules(db, stored);
  manage_subscription_port_forwarding(db, "", panel_port);
  core::update_settings([](Json& settings) {
    settings.erase("subscription_port");
    return true;
  });
  return reply(true, "Subscription port removed. Links will use panel port.");
}

}  // namespace

http::Response update_subscription_port_route(http::Request& request, db::Database& db) {
  const std::string* sent = request.form().get("new_port");
  const std::string new_port = sent ? *sent : std::string();
  int64_t panel_port = 0;
  try {
    panel_port = core::effective_panel_port();
  } catch (const std::exception&) {
    return reply(false, "Could not determine panel port.", 500);
  }
  const std::string stored = stored_port_text();
  if (new_port.empty()) return remove_subscription_port(db, stored, panel_port);
  std::optional<int64_t> port;
  if (pytext::is_ascii_digits(new_port)) port = pytext::to_int(new_port);
  if (!port || *port < 1 || *port > 65535) return reply(false, "Invalid port number", 400);
  if (*port == panel_port) return remove_subscription_port(db, stored, panel_port);
  if (std::to_string(*port) != stored) {
    auto [ok, why] = is_port_available(db, Json(*port));
    if (!ok) return reply(false, why.value_or(""), 409);
  }
  if (!stored.empty() && stored != new_port) aggressive_clear_port_rules(db, stored);
  core::update_settings([&](Json& settings) {
    settings["subscription_port"] = new_port;
    return true;
  });
  if (!manage_subscription_port_forwarding(db, new_port, panel_port)) {
    return reply(false, "Settings saved but failed to update iptables rules.", 500);
  }
  return reply(true, "Subscription port set to " + new_port + ". Traffic redirected to " +
                         std::to_string(panel_port) + ".");
}

}  // namespace tarvo::web
