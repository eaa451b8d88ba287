#pragma once
// The route rules that keep traffic to the panel itself on "direct": the server's own public
// address, the panel's certificate domains, and the ports of the main panel and of the
// sub-admins' own panels and subscriptions. The router apply puts them right after its
// transparent-proxy rules, ahead of every routing rule; the SSL-domain and sub-admin changes
// apply the router again, since they change these inputs.
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::router {

// Up to three rules, in this order and each only when its list is not empty:
// {ip_cidr ["<server address>/32"]} (none when the address lookup gives "127.0.0.1"),
// {domain [...]} (the non-empty domains of the panel and subscription certificate roles by id,
// each once), {port [...]} (the main panel's port, then the sub-admins' panel ports by id, then
// their subscription ports by id; each once, never 0, 80 or 443); each with action "route" and
// outbound "direct". The main panel's port is the unit's (the listening port without a unit),
// replaced by PANEL_PORT when that is set; it is left out when the unit gives none or the value is
// not a whole number. Each of the four reads is guarded on its own and keeps what it gathered
// before a failure. Never throws.
pyjson::Json routing_build_panel_self_rules(db::Database& db);

}  // namespace tarvo::router
