#include "web/users/rows_view.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/users.hpp"
#include "http/session.hpp"
#include "subscription/protocol_offer.hpp"
#include "users/display_filters.hpp"
#include "users/subscription_token.hpp"
#include "web/request/sub_admin_servers.hpp"
#include "web/request/template_globals.hpp"

namespace tarvo::web {

using pyjson::Json;

namespace {

// What the Expiry cell of a record says: {"waiting": "<n> days from the first connection" for a
// flexible user whose first connection has not come yet (its period has not started, whatever
// date is stored), else null; "date": the expiry date ("%Y-%m-%d"), null when there is none}. Both
// keys are always there, so that the template never looks them up in the page's own values. Records
// come as list rows ("Unlimited" for no expiry) and as full user records (null for none).
// A member of the record, or null when it is missing.
const Json& member(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// A member's text, or "" when it is missing or no string.
std::string_view text_member(const Json& record, const char* key) {
  const Json& value = member(record, key);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

// What the Status cell says of a user held by its sub-admin (reseller), by the hold's reason; null
// for any other user, and for one whose own time or data has run out (the cell says that first).
Json reseller_hold(const Json& record) {
  static constexpr std::pair<std::string_view, const char*> WORDS[] = {
      {"SUB_ADMIN_NO_BALANCE", "Reseller out of credit"},
      {"SUB_ADMIN_QUOTA", "Reseller quota used up"},
      {"SUB_ADMIN_EXPIRED", "Reseller expired"},
      {"SUB_ADMIN_DISABLED", "Reseller switched off"},
      {"SUB_ADMIN_LIMIT", "Over reseller's user limit"}};
  if (member(record, "is_expired") == true || member(record, "is_data_limited") == true)
    return nullptr;
  const std::string_view reason = text_member(record, "disable_reason");
  for (const auto& [held, words] : WORDS)
    if (reason == held) return words;
  return nullptr;
}

Json expiry_cell(const Json& record) {
  Json waiting = nullptr;
  const Json& days = member(record, "pending_activation_days");
  if (text_member(record, "activation_type") == "flexible_days" &&
      member(record, "first_connection_at").is_null() && days.is_number_integer() &&
      days.get<int64_t>() > 0) {
    const int64_t n = days.get<int64_t>();
    waiting = std::to_string(n) + (n == 1 ? " day" : " days") + " from the first connection";
  }
  Json date = nullptr;
  const std::string_view expiry = text_member(record, "expiry_date");
  if (!expiry.empty() && expiry != "Unlimited") date = std::string(expiry);
  return {{"waiting", std::move(waiting)}, {"date", std::move(date)}};
}

// The protocol badges of a record, in the list's order: each protocol the user has on, muted with
// the reason where no server the user may use runs it (as the add-user dialog offers only what
// some server runs). The servers come from the stored user: its owner and allowed nodes.
class ProtocolBadges {
 public:
  // The stored owner and nodes of the records' users are read here, a few hundred in a query.
  ProtocolBadges(db::UnitOfWork& uow, const Json& records)
      : uow_(uow), main_runs_(subscription::main_server_protocols()) {
    constexpr std::size_t kPerQuery = 500;
    std::vector<std::string> names;
    for (const Json& record : records) names.emplace_back(text_member(record, "username"));
    for (std::size_t at = 0; at < names.size(); at += kPerQuery) {
      const auto from = names.begin() + static_cast<std::ptrdiff_t>(at);
      const std::vector<std::string> part(
          from, from + static_cast<std::ptrdiff_t>(std::min(kPerQuery, names.size() - at)));
      db::Params params;
      const std::string in = db::in_list("u", part, params);
      for (core::User& user :
           core::users().select_columns(uow_, {"username", "sub_admin_id", "allowed_nodes"},
                                        "WHERE username IN (" + in + ")", params)) {
        std::string name = user.username;
        stored_.emplace(std::move(name), std::move(user));
      }
    }
  }

  Json of(const Json& record) {
    using subscription::Protocol;
    struct Badge {
      Protocol protocol;
      const char* key;
      const char* label;
    };
    static constexpr Badge BADGES[] = {{Protocol::openvpn, "enable_openvpn", "OpenVPN"},
                                       {Protocol::l2tp, "enable_l2tp", "L2TP"},
                                       {Protocol::cisco, "enable_cisco", "Cisco"},
                                       {Protocol::wireguard, "enable_wireguard", "WireGuard"},
                                       {Protocol::singbox, "enable_singbox", "sing-box"}};
    Json badges = Json::array();
    std::optional<subscription::ProtocolSet> served;
    for (const Badge& badge : BADGES) {
      const Json& on = member(record, badge.key);
      if (!on.is_boolean() || !on.get<bool>()) continue;
      if (!served) served = served_for(std::string(text_member(record, "username")));
      Json entry = {{"label", badge.label}, {"off", nullptr}};
      if (!served->has(badge.protocol)) {
        entry["off"] = std::string("No server of this user runs ") + badge.label + " now.";
      }
      badges.push_back(std::move(entry));
    }
    return badges;
  }

 private:
  // What the servers of the stored user run; users with the same owner and nodes share one walk.
  subscription::ProtocolSet served_for(const std::string& username) {
    auto stored = stored_.find(username);
    if (stored == stored_.end()) return main_runs_;
    const core::User& owner_and_nodes = stored->second;
    const std::string key =
        (owner_and_nodes.sub_admin_id ? std::to_string(*owner_and_nodes.sub_admin_id) : "-") + "/" +
        owner_and_nodes.allowed_nodes.value_or("");
    auto known = by_servers_.find(key);
    if (known != by_servers_.end()) return known->second;
    // The walk reads the whole stored user.
    std::optional<core::User> user = core::users().get(uow_, owner_and_nodes.id);
    if (!user) return main_runs_;
    const subscription::EndpointWalk walk(uow_, *user);
    return by_servers_[key] = subscription::reachable_protocols(walk, main_runs_);
  }

  db::UnitOfWork& uow_;
  subscription::ProtocolSet main_runs_;
  // The records' users as stored, by name: their ids, owners and allowed nodes only.
  std::map<std::string, core::User, std::less<>> stored_;
  std::map<std::string, subscription::ProtocolSet> by_servers_;
};

}  // namespace

Json new_rows_context(Json records, const std::string& user_role, Json sub_admin_allowed_servers) {
  Json context = Json::object();
  context["users"] = std::move(records);
  context["user_role"] = user_role;
  context["sub_admin_allowed_servers"] = std::move(sub_admin_allowed_servers);
  return context;
}

UserRowsView user_rows_view(db::Database& db, http::Request& request, const std::string& secret_key,
                            Json records) {
  db::UnitOfWork uow(db);
  return user_rows_view(uow, request, secret_key, std::move(records));
}

UserRowsView user_rows_view(db::UnitOfWork& uow, http::Request& request,
                            const std::string& secret_key, Json records) {
  if (!records.is_array()) records = Json::array();
  add_sub_urls_and_usage_bars(uow, request, secret_key, records);
  ProtocolBadges badges(uow, records);
  for (Json& record : records) {
    if (!record.is_object()) continue;
    record["expiry_cell"] = expiry_cell(record);
    record["reseller_hold"] = reseller_hold(record);
    // What the rows show of each record, written once here instead of by a filter per row.
    const Json& salt = member(record, "token_salt");
    record["sub_token"] = users::generate_obfuscated_token(
        secret_key, std::string(text_member(record, "username")),
        salt.is_string() ? std::optional<std::string>(salt.get<std::string>()) : std::nullopt);
    users::TrafficFigures traffic =
        users::traffic_figures(member(record, "total_traffic"), member(record, "data_limit"),
                               member(record, "data_limit_unit"));
    record["traffic_text"] = std::move(traffic.used);
    record["limit_text"] = std::move(traffic.limit);
    record["traffic_unit"] = std::move(traffic.unit);
    record["protocol_badges"] = badges.of(record);
  }
  UserRowsView view;
  std::string role = http::session(request).get_string("user_role").value_or("");
  view.context = new_rows_context(std::move(records), role,
                                  get_current_sub_admin_allowed_servers(request, uow));
  return view;
}

Json render_user_rows(const Panel& panel, http::Request& request, const UserRowsView& view) {
  return {{"desktop", panel.render_fragment(request, DESKTOP_ROWS_TEMPLATE, view.context)},
          {"mobile", panel.render_fragment(request, MOBILE_ROWS_TEMPLATE, view.context)}};
}

}  // namespace tarvo::web
