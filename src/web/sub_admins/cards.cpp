#include "web/sub_admins/cards.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "core/panel_paths.hpp"
#include "users/display_filters.hpp"
#include "web/users/list/context.hpp"
#include "web/users/list/view.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

struct StatusLook {
  const char* label;
  const char* css;  // the badge's colour
};

StatusLook status_look(const std::string& status) {
  if (status == "active") return {"Active", "success"};
  if (status == "expired") return {"Expired", "danger"};
  return {"Inactive", "secondary"};
}

timeutil::Date date_of(const timeutil::DateTime& at) {
  return {at.year, at.month, at.day};
}

std::string plural_days(int64_t days) {
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

// expiry_date ("%Y-%m-%d") and expiry_days_text ("in 3 days", "today", "2 days ago"), or
// nothing without an expiry.
void add_expiry(Json& record, const core::SubAdmin& sa, const timeutil::DateTime& now) {
  if (!sa.expiry_date) {
    record["expiry_date"] = nullptr;
    return;
  }
  const int64_t days = timeutil::diff_days(date_of(*sa.expiry_date), date_of(now));
  record["expiry_date"] = timeutil::strftime(*sa.expiry_date, "%Y-%m-%d");
  record["expiry_days_text"] = days > 0   ? "in " + plural_days(days)
                               : days < 0 ? plural_days(-days) + " ago"
                                          : std::string("today");
}

// The JSON list a permission column holds, each item as text.
std::vector<std::string> listed_names(const std::optional<std::string>& column) {
  std::vector<std::string> out;
  if (!column) return out;
  for (const Json& item : users::from_json_filter(Json(*column))) {
    out.push_back(item.is_string() ? item.get<std::string>() : pyjson::dumps(item));
  }
  return out;
}

Json protocol_labels(const core::SubAdmin& sa) {
  Json out = Json::array();
  const std::pair<bool, const char*> switches[] = {{sa.allow_openvpn, "OpenVPN"},
                                                   {sa.allow_l2tp, "L2TP"},
                                                   {sa.allow_cisco, "Cisco"},
                                                   {sa.allow_wg1, "WireGuard"},
                                                   {sa.allow_singbox, "sing-box"}};
  for (const auto& [on, label] : switches) {
    if (on) out.push_back(label);
  }
  return out;
}

// What every card names by: the maps of the request, and the servers' names by id.
class Names {
 public:
  explicit Names(const SubAdminLinkContext& links) : links_(links) {
    for (const Json& server : links.all_servers) {
      servers_[server.value("id", "")] = server.value("name", "");
    }
  }

  Json wg_instances(const core::SubAdmin& sa) const {
    Json out = Json::array();
    for (const std::string& name : listed_names(sa.allowed_wg_instances)) {
      auto shown = links_.wg_instance_display_map.find(name);
      out.push_back(shown != links_.wg_instance_display_map.end() ? *shown : Json(name));
    }
    return out;
  }

  Json singbox_inbounds(const core::SubAdmin& sa) const {
    Json out = Json::array();
    for (const std::string& tag : listed_names(sa.allowed_singbox_inbounds)) {
      auto type = links_.singbox_inbound_type_map.find(tag);
      auto port = links_.singbox_inbound_port_map.find(tag);
      Json detail = nullptr;
      if (type != links_.singbox_inbound_type_map.end()) {
        std::string text = type->get<std::string>();
        if (port != links_.singbox_inbound_port_map.end()) text += " · " + pyjson::dumps(*port);
        detail = text;
      }
      out.push_back({{"tag", tag}, {"detail", detail}});
    }
    return out;
  }

  // Each held server by the name the admin knows it by; one that is not offered now carries
  // the reason.
  Json servers(const core::SubAdmin& sa) const {
    Json out = Json::array();
    for (const std::string& id : listed_names(sa.allowed_servers)) {
      if (auto named = servers_.find(id); named != servers_.end()) {
        out.push_back({{"name", named->second}, {"reason", nullptr}});
      } else if (auto unlisted = links_.unlisted_servers.find(id);
                 unlisted != links_.unlisted_servers.end()) {
        out.push_back(*unlisted);
      } else {
        out.push_back({{"name", "An unknown server"}, {"reason", nullptr}});
      }
    }
    return out;
  }

  // Its users can reach no server now: each held server carries a reason, or, holding no list,
  // no server is selectable at all.
  bool none_reachable(const Json& servers, bool unlimited) const {
    if (unlimited) return links_.all_servers.empty();
    return !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const Json& s) {
      return !s.value("reason", Json()).is_null();
    });
  }

 private:
  const SubAdminLinkContext& links_;
  std::map<std::string, std::string> servers_;
};

// A text column as the card shows it: nothing for null or empty text.
Json shown_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? Json(*text) : Json(nullptr);
}

// The colour of a usage bar: red when used up, amber from 80 %.
const char* bar_colour(const Json& percent) {
  const int value = percent.is_number() ? percent.get<int>() : 0;
  return value >= 100 ? "bg-danger" : value >= 80 ? "bg-warning" : "bg-info";
}

// `link`: the sub-admin's record of sub_admin_links, or null.
Json card_record(const ListedSubAdmin& entry, const Names& names, const Json& link,
                 const timeutil::DateTime& now) {
  const core::SubAdmin& sa = entry.sa;
  const std::string status = sub_admin_status(sa, now);
  const StatusLook look = status_look(status);
  Json record = Json::object();
  record["id"] = sa.id;
  record["username"] = sa.username;
  record["notes"] = shown_text(sa.notes);
  record["telegram_id"] = shown_text(sa.telegram_id);
  record["panel_path"] = shown_text(sa.panel_path);
  record["quota_exceeded"] = sa.quota_exceeded;
  record["status"] = status;
  record["status_label"] = look.label;
  record["status_class"] = look.css;
  add_expiry(record, sa, now);
  Json allowance = allowance_view(sub_admin_stats(sa, entry.user_count));
  for (const char* key : {"users_text", "users_percent", "traffic_text", "traffic_percent"}) {
    record[key] = std::move(allowance[key]);
  }
  record["users_bar"] = bar_colour(record["users_percent"]);
  record["traffic_bar"] = bar_colour(record["traffic_percent"]);
  const Json& credit = allowance["credit"];
  record["credit"] = !credit.is_null();
  record["balance_text"] = credit.is_null() ? Json(nullptr) : credit["balance_text"];
  record["price_text"] = credit.is_null() ? Json(nullptr) : credit["price_text"];
  record["protocols"] = protocol_labels(sa);
  record["wg_instances"] = names.wg_instances(sa);
  record["singbox_inbounds"] = names.singbox_inbounds(sa);
  record["servers"] = names.servers(sa);
  // No list at all limits nothing: its users see every server.
  const bool unlimited = !sa.allowed_servers || sa.allowed_servers->empty();
  record["servers_unlimited"] = unlimited;
  record["none_reachable"] = names.none_reachable(record["servers"], unlimited);
  if (link.is_object()) {
    record["link_url"] = link["url"];
    record["link_is_custom"] = link["is_custom"];
    record["custom_panel_port"] = link["custom_panel_port"];
    record["custom_sub_port"] = link["custom_sub_port"];
  }
  return record;
}

}  // namespace

Json sub_admin_card_context(const std::vector<ListedSubAdmin>& listed,
                            const SubAdminLinkContext& links, const timeutil::DateTime& now) {
  const Names names(links);
  Json cards = Json::array();
  // The links map holds the listed sub-admins in list order: walked beside the list, not
  // searched for each card.
  auto link = links.sub_admin_links.begin();
  for (const ListedSubAdmin& entry : listed) {
    const std::string key = std::to_string(entry.sa.id);
    if (link != links.sub_admin_links.end() && link.key() != key) {
      link = links.sub_admin_links.find(key);
    }
    const bool found = link != links.sub_admin_links.end();
    Json card = card_record(entry, names, found ? *link : Json(nullptr), now);
    if (found) ++link;
    card["user_count"] = entry.user_count;
    cards.push_back(std::move(card));
  }
  Json context = Json::object();
  context["sub_admin_data"] = std::move(cards);
  context["all_servers"] = links.all_servers;
  // The add dialog says how many nodes its list leaves out while they are offline.
  context["offline_nodes"] =
      links.offline_nodes > 0
          ? Json({{"count", links.offline_nodes},
                  {"text", links.offline_nodes == 1
                               ? std::string("1 node is left out while it is offline; it can be "
                                             "chosen once it is back.")
                               : std::to_string(links.offline_nodes) +
                                     " nodes are left out while they are offline; they can be "
                                     "chosen once they are back."}})
          : Json(nullptr);
  context["now_date_str"] = timeutil::strftime(now, "%Y-%m-%d");
  context["wg_instance_display_map"] = links.wg_instance_display_map;
  context["singbox_inbound_type_map"] = links.singbox_inbound_type_map;
  context["singbox_inbound_port_map"] = links.singbox_inbound_port_map;
  // Each card's edit page is this followed by "/<id>".
  context["edit_sub_admin_base"] = core::panel_url("edit_sub_admin");
  return context;
}

}  // namespace tarvo::web
