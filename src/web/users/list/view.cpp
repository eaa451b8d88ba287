#include "web/users/list/view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/panel_paths.hpp"
#include "core/settings.hpp"
#include "http/urlcode.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/server_key_names.hpp"
#include "users/display_filters.hpp"
#include "users/status.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr std::pair<const char*, const char*> STATUS_OPTIONS[] = {
    {"all", "All statuses"},
    {"online", "Online"},
    {"active", "Active"},
    {"disabled", "Disabled or expired"},
    {"data_limited", "Limit reached"},
    {"near_data_limit", "Near data limit"},
    {"near_expiry", "Expiring in 3 days"},
};

constexpr std::pair<const char*, const char*> PROTOCOL_OPTIONS[] = {
    {"openvpn", "OpenVPN"},     {"l2tp", "L2TP"},        {"cisco", "Cisco"},
    {"wireguard", "WireGuard"}, {"singbox", "sing-box"},
};

// "1.50" -> "1.5", "2.00" -> "2".
std::string number_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return users::trim_trailing_zeros(buffer);
}

std::optional<double> number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// number_text with the whole part grouped by thousands ("120,000", "2,500.5").
std::string amount_text(double value) {
  std::string text = number_text(value);
  std::size_t end = text.find('.');
  if (end == std::string::npos) end = text.size();
  std::size_t begin = text[0] == '-' ? 1 : 0;
  for (std::size_t at = end; at > begin + 3; at -= 3) text.insert(at - 3, ",");
  return text;
}

Json percent(double used, double limit) {
  if (limit <= 0) return 100;  // no room at all
  return static_cast<int>(std::clamp(std::floor(used * 100.0 / limit), 0.0, 100.0));
}

// The list's arguments as a query; what is at its default is left out. Clearing keeps the owner
// view and the order.
class ListLinks {
 public:
  explicit ListLinks(const UserListArgs& args) {
    if (args.view_as_admin) kept_.emplace_back("view_as_admin", *args.view_as_admin);
    if (args.sort_by != "id") kept_.emplace_back("sort_by", args.sort_by);
    if (args.sort_direction != "desc") kept_.emplace_back("sort_direction", args.sort_direction);
    filtered_ = !args.search.empty() || args.status != "all" || args.protocol != "all";
  }
  bool filtered() const { return filtered_; }
  std::string cleared() const { return "?" + http::url_encode(kept_); }

 private:
  std::vector<std::pair<std::string, std::string>> kept_;
  bool filtered_ = false;
};

Json owner_options(const Json& context) {
  const Json& sub_admins = context.value("all_sub_admins", Json::array());
  if (sub_admins.empty()) return nullptr;
  const Json& selected = context.value("selected_admin_id", Json("main"));
  Json options = Json::array();
  options.push_back(
      {{"value", "main"}, {"label", "My own users"}, {"selected", selected == "main"}});
  for (const Json& s : sub_admins) {
    options.push_back({{"value", std::to_string(s["id"].get<int64_t>())},
                       {"label", "Users of " + s["username"].get<std::string>()},
                       {"selected", selected == s["id"]}});
  }
  return options;
}

// The five protocol switches of the user dialogs, each with whether this page offers it.
Json protocol_switches(const OfferedProtocols& offered) {
  Json out = Json::array();
  auto add = [&](bool on, const char* field, const char* key, const char* label,
                 const char* password) {
    out.push_back({{"field", field},
                   {"key", key},
                   {"label", label},
                   {"offered", on},
                   {"password_field", password ? Json(password) : Json(nullptr)}});
  };
  add(offered.openvpn, "enable_openvpn", "openvpn", "OpenVPN", nullptr);
  add(offered.l2tp, "enable_l2tp", "l2tp", "L2TP/IPsec", "l2tp_password");
  add(offered.cisco, "enable_cisco", "cisco", "Cisco (AnyConnect)", "cisco_password");
  add(offered.wireguard, "enable_wg1", "wg1", "WireGuard", nullptr);
  add(offered.singbox, "enable_singbox", "singbox", "sing-box", nullptr);
  return out;
}

Json add_protocols(const Json& switches) {
  Json out = Json::array();
  for (const Json& entry : switches) {
    if (entry["offered"].get<bool>()) out.push_back(entry);
  }
  return out;
}

std::string node_label(db::UnitOfWork& uow, const std::string& id_text) {
  std::optional<int64_t> id = pytext::isdecimal(id_text) ? pytext::to_int(id_text) : std::nullopt;
  std::optional<core::Node> node = id ? core::nodes().get(uow, *id) : std::nullopt;
  return "Node: " + (node ? node->name : "#" + id_text);
}

std::string tunnel_label(db::UnitOfWork& uow, const std::string& id_text) {
  std::optional<int64_t> id = pytext::isdecimal(id_text) ? pytext::to_int(id_text) : std::nullopt;
  std::optional<core::TunnelProfile> profile =
      id ? core::tunnel_profiles().get(uow, *id) : std::nullopt;
  return "tunnel " + (profile ? profile->name : "#" + id_text);
}

std::string server_label(db::UnitOfWork& uow, const std::string& key) {
  // The main server by the name its downloads carry.
  if (key == "main_config_0") return subscription::main_server_name(*core::settings_snapshot());
  if (key == "multi_server_0") return "Multi-server profile";
  if (key.starts_with("main_tunnel_")) {
    return subscription::main_server_name(*core::settings_snapshot()) + ", " +
           tunnel_label(uow, key.substr(12));
  }
  if (key.starts_with("node_config_")) return node_label(uow, key.substr(12));
  if (key.starts_with("node_tunnel_")) {
    // node_tunnel_<profile id>: the profile names its node.
    const std::string id_text = key.substr(12);
    std::optional<int64_t> id = pytext::isdecimal(id_text) ? pytext::to_int(id_text) : std::nullopt;
    std::optional<core::TunnelProfile> profile =
        id ? core::tunnel_profiles().get(uow, *id) : std::nullopt;
    if (!profile || !profile->node_id) return "A deleted tunnel";
    return node_label(uow, std::to_string(*profile->node_id)) + ", tunnel " + profile->name;
  }
  return "An unknown server";
}

}  // namespace

Json protocol_options(const std::string& protocol) {
  std::vector<std::string> asked = split_protocols(protocol);
  Json protocols = Json::array();
  for (const auto& [value, label] : PROTOCOL_OPTIONS) {
    bool checked = std::find(asked.begin(), asked.end(), value) != asked.end();
    protocols.push_back({{"value", value}, {"label", label}, {"checked", checked}});
  }
  return protocols;
}

namespace {

// The users of the list after its filters (every page), or 0.
int64_t listed_count(const Json& context) {
  const Json* pagination = context.contains("pagination") ? &context["pagination"] : nullptr;
  if (!pagination || !pagination->is_object() || !pagination->contains("total")) return 0;
  const Json& total = (*pagination)["total"];
  return total.is_number_integer() ? total.get<int64_t>() : 0;
}

}  // namespace

Json list_view(const UserListArgs& args, const Json& context, const OfferedProtocols& offered,
               bool main_admin) {
  ListLinks links(args);
  Json statuses = Json::array();
  for (const auto& [value, label] : STATUS_OPTIONS) {
    statuses.push_back({{"value", value}, {"label", label}, {"selected", args.status == value}});
  }
  Json protocols = protocol_options(args.protocol);
  Json owners = main_admin ? owner_options(context) : Json(nullptr);
  Json switches = protocol_switches(offered);
  const Json& selected_admin = context.value("selected_admin_id", Json());
  return {{"is_main_admin", main_admin},
          {"add_user_url", core::panel_url("add_user")},
          {"edit_user_url", core::panel_url("edit_user")},
          {"user_details_url", core::panel_url("get_user_details_for_edit")},
          {"delete_user_url", core::panel_url("delete_user")},
          {"bulk_delete_url", core::panel_url("bulk_delete_users")},
          {"revoke_user_cert_url", core::panel_url("revoke_user_cert")},
          {"bulk_edit_users_url", core::panel_url("bulk_edit_users")},
          // The owner whose users the live figures count: a sub-admin's id, or "" for the
          // viewer's own users.
          {"stats_admin_id",
           selected_admin.is_number_integer() ? Json(selected_admin.dump()) : Json("")},
          {"status_options", statuses},
          {"protocol_options", protocols},
          {"owner_options", owners},
          {"has_owner_choice", !owners.is_null()},
          // New users belong to the viewer: the list shows its own users.
          {"own_view", !main_admin || context.value("selected_admin_id", Json()) == "main"},
          // The heading counts the users the list holds after its filters, as the list does.
          {"listed_users_count", listed_count(context)},
          {"one_user", listed_count(context) == 1},
          {"filtered", links.filtered()},
          {"clear_url", links.cleared()},
          {"add_protocols", add_protocols(switches)},
          {"edit_protocols", switches}};
}

Json allowance_view(const Json& stats) {
  Json view = Json::object();
  double users = number(stats["current_users"]).value_or(0);
  std::optional<double> max_users = number(stats["max_users"]);
  view["users_text"] =
      number_text(users) + " / " + (max_users ? number_text(*max_users) : "Unlimited");
  view["users_percent"] = max_users ? percent(users, *max_users) : Json(nullptr);
  double used = number(stats["used_bytes"]).value_or(0);
  std::optional<double> max_gb = number(stats["max_gb"]);
  const bool credit = stats.value("mode", "") == "credit";
  // Pay as you go counts the traffic against the wallet: no quota applies, whatever is stored.
  if (credit) {
    view["traffic_text"] = users::format_bytes(used) + " used";
    view["traffic_percent"] = nullptr;
  } else {
    // A quota is set in gigabytes: the traffic used is written in them too.
    view["traffic_text"] =
        max_gb ? users::format_in_unit(used, "GB") + " / " + number_text(*max_gb) + " GB"
               : users::format_bytes(used) + " / Unlimited";
    view["traffic_percent"] =
        max_gb ? percent(used, *max_gb * static_cast<double>(users::BYTES_PER_GB)) : Json(nullptr);
  }
  if (credit) {
    std::string unit = stats.value("currency_unit", "");
    view["credit"] = {
        {"balance_text", amount_text(number(stats["balance"]).value_or(0)) + " " + unit},
        {"price_text", amount_text(number(stats["price"]).value_or(0)) + " " + unit + " per GB"}};
  } else {
    view["credit"] = nullptr;
  }
  return view;
}

Json allowed_server_labels(db::UnitOfWork& uow, const Json& allowed_servers,
                           const std::set<std::string>* offered, const Json& settings) {
  Json out = Json::array();
  if (!allowed_servers.is_array()) return out;
  for (const Json& key : allowed_servers) {
    std::string text = key.is_string() ? key.get<std::string>() : pyjson::dumps(key);
    Json reason = nullptr;
    if (offered && !offered->contains(text)) {
      reason = subscription::describe_unlisted_server(uow, settings, text).reason;
    }
    out.push_back(
        {{"key", text}, {"label", server_label(uow, text)}, {"reason", std::move(reason)}});
  }
  return out;
}

bool no_server_reachable(const Json& labels, bool every_server,
                         const std::set<std::string>* offered) {
  if (!offered) return false;
  if (every_server) return offered->empty();
  if (!labels.is_array() || labels.empty()) return false;
  return std::all_of(labels.begin(), labels.end(),
                     [](const Json& label) { return !label.value("reason", Json()).is_null(); });
}

}  // namespace tarvo::web
