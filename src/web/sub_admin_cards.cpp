/*
 * Builds the values the sub-admin cards are rendered from: one display record per listed
 * sub-admin, plus the lookup maps shared by the page. The name index is made once before the loop,
 * and each record uses it to turn stored permission lists into readable names, falling back to the
 * stored identifier when nothing matches. A single `now` is passed through, so status, days left
 * and the page's date all describe the same moment. Records are filled field by field, so a column
 * reaches the page just when it is named here.
 */
#include "web/sub_admin_cards.hpp"

#include <map>
#include <string>

#include "users/display_filters.hpp"
#include "web/user_list_context.hpp"
#include "web/user_list_view.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// Both pointers refer to string literals, so the struct owns nothing and can be copied freely.
struct StatusLook {
  const char* label;
  const char* css;  // the badge's colour
};

// Any status other than the two tested, including one added later, is shown as Inactive in the
// neutral colour.
StatusLook status_look(const std::string& status) {
  if (status == "active") return {"Active", "success"};
  if (status == "expired") return {"Expired", "danger"};
  return {"Inactive", "secondary"};
}

// Dropping the time of day makes the difference count calendar days: an expiry at 23:00 seen at
// 01:00 the same day is 0 days away.
timeutil::Date date_of(const timeutil::DateTime& at) {
  return {at.year, at.month, at.day};
}

// Expects a count that is not negative; the caller flips the sign for past dates. Just 1 takes the
// singular.
std::string plural_days(int64_t days) {
  return std::to_string(days) + (days == 1 ? " day" : " days");
}

Json expiry_view(const core::SubAdmin& sa, const timeutil::DateTime& now) {
  if (!sa.expiry_date) return nullptr;
  // Positive means still to come. An expiry on the 10th seen on the 8th gives 2 and "in 2 days";
  // seen on the 11th it gives -1 and "1 day ago".
  const int64_t days = timeutil::diff_days(date_of(*sa.expiry_date), date_of(now));
  std::string when = days > 0   ? "in " + plural_days(days)
                     : days < 0 ? plural_days(-days) + " ago"
                                : "today";
  return {{"date", timeutil::strftime(*sa.expiry_date, "%Y-%m-%d")}, {"days_text", when}};
}

// The JSON list a permission column holds, each item as text.
std::vector<std::string> listed_names(const std::optional<std::string>& column) {
  std::vector<std::string> out;
  if (!column) return out;
  for (const Json& item : users::from_json_filter(Json(*column))) {
    // Items that are not strings are kept as their JSON text, so the number 3 becomes "3" and can
    // still be looked up by name.
    out.push_back(item.is_string() ? item.get<std::string>() : pyjson::dumps(item));
  }
  return out;
}

Json protocol_labels(const core::SubAdmin& sa) {
  Json out = Json::array();
  // The order of this table is the order of the labels on the card.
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
      // A later server with the same id replaces the earlier name, and an entry without an id is
      // filed under the empty text.
      servers_[server.value("id", "")] = server.value("name", "");
    }
  }

  Json wg_instances(const core::SubAdmin& sa) const {
    Json out = Json::array();
    for (const std::string& name : listed_names(sa.allowed_wg_instances)) {
      auto shown = links_.wg_instance_display_map.find(name);
      // An instance without a display name is shown under its stored name, so a granted permission
      // does not vanish from the card.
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
      // The port is shown just beside a known type: type "vless" with port 8443 gives "vless ·
      // 8443", and without a port just "vless". A tag with no known type stays in the list with a
      // null detail.
      if (type != links_.singbox_inbound_type_map.end()) {
        std::string text = type->get<std::string>();
        if (port != links_.singbox_inbound_port_map.end()) text += " · " + pyjson::dumps(*port);
        detail = text;
      }
      out.push_back({{"tag", tag}, {"detail", detail}});
    }
    return out;
  }

  Json servers(const core::SubAdmin& sa) const {
    Json out = Json::array();
    for (const std::string& id : listed_names(sa.allowed_servers)) {
      auto named = servers_.find(id);
      // The id goes out with the name, and stands in for it when the server is not in the list.
      out.push_back({{"id", id}, {"name", named != servers_.end() ? named->second : id}});
    }
    return out;
  }

 private:
  // Held by reference, so the context must outlive this object; the server names are copies.
  const SubAdminLinkContext& links_;
  std::map<std::string, std::string> servers_;
};

// A text column as the card shows it: nothing for null or empty text.
Json shown_text(const std::optional<std::string>& text) {
  return text && !text->empty() ? Json(*text) : Json(nullptr);
}

// The colour of a usage bar: red when used up, amber from 80 %.
const char* bar_colour(const Json& percent) {
  // A percent that is not a number counts as 0 and gets the normal colour. The conversion cuts the
  // fraction, so 79.9 is not yet amber and 99.9 not yet red.
  const int value = percent.is_number() ? percent.get<int>() : 0;
  return value >= 100 ? "bg-danger" : value >= 80 ? "bg-warning" : "bg-info";
}

Json card_record(const ListedSubAdmin& entry, const Names& names, const Json& links,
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
  record["is_active"] = sa.is_active;
  record["quota_exceeded"] = sa.quota_exceeded;
  record["allocation_mode"] = sa.allocation_mode;
  record["status"] = status;
  record["status_label"] = look.label;
  record["status_class"] = look.css;
  record["expiry"] = expiry_view(sa, now);
  Json allowance = allowance_view(sub_admin_stats(sa, entry.user_count));
  // The bar colours are derived from percentages that allowance_view has already put in the same
  // object, so they can only be added after it.
  allowance["users_bar"] = bar_colour(allowance["users_percent"]);
  allowance["traffic_bar"] = bar_colour(allowance["traffic_percent"]);
  record["allowance"] = std::move(allowance);
  record["protocols"] = protocol_labels(sa);
  record["wg_instances"] = names.wg_instances(sa);
  record["singbox_inbounds"] = names.singbox_inbounds(sa);
  record["servers"] = names.servers(sa);
  // Reads the three lists back from the record, so they must be filled in first. The protocol
  // switches do not count towards it.
  record["has_permissions"] = !record["wg_instances"].empty() ||
                              !record["singbox_inbounds"].empty() || !record["servers"].empty();
  // JSON object keys are text, so the id is looked up in decimal form: 7 as "7". No entry gives a
  // null link.
  auto link = links.find(std::to_string(sa.id));
  record["link"] = link != links.end() ? *link : Json(nullptr);
  return record;
}

}  // namespace

Json sub_admin_card_context(const std::vector<ListedSubAdmin>& listed,
                            const SubAdminLinkContext& links, const timeutil::DateTime& now) {
  // Made before the loop so that the server index is built once and not again for each card.
  const Names names(links);
  Json cards = Json::array();
  for (const ListedSubAdmin& entry : listed) {
    cards.push_back({{"sa", card_record(entry, names, links.sub_admin_links, now)},
                     {"user_count", entry.user_count}});
  }
  Json context = Json::object();
  context["sub_admin_data"] = std::move(cards);
  context["all_servers"] = links.all_servers;
  context["sub_admin_links"] = links.sub_admin_links;
  context["now_date_str"] = timeutil::strftime(now, "%Y-%m-%d");
  context["wg_instance_display_map"] = links.wg_instance_display_map;
  context["singbox_inbound_type_map"] = links.singbox_inbound_type_map;
  context["singbox_inbound_port_map"] = links.singbox_inbound_port_map;
  return context;
}

}  // namespace tarvo::web
