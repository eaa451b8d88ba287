#pragma once
// The subscription URL of each user in the panel's user lists, from one snapshot per page
// render: the settings, the certificate domains by role, the sub-admins' own subscription
// ports and the scheme are read once, then every listed user's URL is worked out from them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::users {

struct SubUrlSnapshot {
  pyjson::Json settings = pyjson::Json::object();
  // The domain of the first main_sub / main_panel row as the query returns them.
  std::optional<std::string> main_sub;
  std::optional<std::string> main_panel;
  // Per sub-admin id, the domain of its last reseller_sub / reseller_panel row.
  std::map<int64_t, std::string> reseller_sub;
  std::map<int64_t, std::string> reseller_panel;
  // Sub-admin id -> its subscription port, for every sub-admin that has one (0 included).
  std::map<int64_t, int64_t> sub_admin_ports;
  std::string protocol = "http";
  // The request's Host header as sent (a port after a colon is cut off when used).
  std::string request_host;
  std::string secret_key;
  // The panel's own port when neither the owner, the settings nor PANEL_PORT give one
  // (core::effective_panel_port by default); asked at most once per snapshot.
  std::function<int()> panel_port;
  // Worked out on first use: the port of a user whose owner has none of its own, and the host
  // of a user that no certificate domain names (subscription_domain, else the request's).
  mutable std::optional<std::string> fallback_port{};
  mutable std::optional<std::string> base_host{};
};

// Reads the snapshot: ssl_domain rows in one query, the sub-admins' ports in another, the SSL
// folder for the scheme. Errors are let out.
SubUrlSnapshot load_sub_url_snapshot(db::UnitOfWork& uow, pyjson::Json settings,
                                     std::string request_host, std::string secret_key);

// "<scheme>://<host><:port>/sub/<token>/<username>" of a user data record (username,
// token_salt, sub_admin_id). The port is the owner's own, else the settings'
// subscription_port, else PANEL_PORT, else the panel's unit; ":port" is left out for http on
// 80 and https on 443. The host is the request's, then subscription_domain (trimmed) when
// set, then the first certificate domain of: the owner's reseller_sub, main_sub, the owner's
// reseller_panel, main_panel (without an owner: main_sub, main_panel).
std::string get_smart_sub_url(const SubUrlSnapshot& snapshot, const pyjson::Json& user_data);

}  // namespace tarvo::users
