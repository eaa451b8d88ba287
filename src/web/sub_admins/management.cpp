#include "web/sub_admins/management.hpp"

#include <optional>
#include <utility>

#include "base/pytext.hpp"
#include "core/panel_paths.hpp"
#include "web/request/csrf.hpp"
#include "web/request/navigation.hpp"
#include "web/request/request_settings.hpp"
#include "web/sub_admins/cards.hpp"
#include "web/sub_admins/links.hpp"
#include "web/sub_admins/list.hpp"
#include "web/users/list/view.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr std::pair<const char*, const char*> STATUS_OPTIONS[] = {{"all", "All statuses"},
                                                                  {"active", "Active"},
                                                                  {"inactive", "Inactive"},
                                                                  {"expired", "Expired"}};

// The delete and reset-usage forms of every card, and the token they post with (the card list's
// fragment has no page values of its own).
void add_card_forms(http::Request& request, Json& cards) {
  cards["csrf_token"] = csrf_token(request);
  for (Json& card : cards["sub_admin_data"]) {
    const std::string id = pytext::str(card["id"]);
    card["delete_url"] = core::panel_url("delete_sub_admin/" + id);
    card["reset_url"] = core::panel_url("reset_sub_admin_usage/" + id);
  }
}

// The add dialog's choices of WireGuard instances and sing-box inbounds, from the cards' maps.
void add_dialog_choices(Json& context) {
  Json instances = Json::array();
  for (const auto& [name, shown] : context["wg_instance_display_map"].items())
    instances.push_back({{"value", name}, {"label", shown}});
  context["wg_instance_choices"] = std::move(instances);
  Json inbounds = Json::array();
  const Json& ports = context["singbox_inbound_port_map"];
  for (const auto& [tag, type] : context["singbox_inbound_type_map"].items()) {
    std::string label = tag + " (" + pytext::str(type);
    if (auto port = ports.find(tag); port != ports.end() && !port->is_null())
      label += " · " + pytext::str(*port);
    inbounds.push_back({{"value", tag}, {"label", label + ")"}});
  }
  context["singbox_inbound_choices"] = std::move(inbounds);
}

// The cards' values of one request; the counts only for the page, taken after the reference
// time and before the list.
struct Listing {
  SubAdminListArgs args;
  std::optional<SubAdminCounts> counts;
  Json cards;
  size_t count = 0;
};

Listing read_listing(http::Request& request, const Panel& panel, bool with_counts) {
  Listing out;
  out.args = sub_admin_list_args(request.args());
  const timeutil::DateTime now = timeutil::now_local();
  db::UnitOfWork uow(panel.db());
  if (with_counts) out.counts = count_sub_admins(uow, now);
  const std::vector<ListedSubAdmin> listed = list_sub_admins(uow, out.args, now);
  const SubAdminLinkContext links =
      sub_admin_link_context(uow, request_settings(request), request.header("Host"), listed);
  out.cards = sub_admin_card_context(listed, links, now);
  out.count = listed.size();
  add_card_forms(request, out.cards);
  return out;
}

}  // namespace

http::Response sub_admins_management(http::Request& request, const Panel& panel) {
  Listing listing = read_listing(request, panel, true);
  Json context = std::move(listing.cards);
  const SubAdminListArgs& args = listing.args;
  context["search"] = args.search;
  context["status"] = args.status;
  context["protocol_filter"] = args.protocol;
  const SubAdminCounts& counts = *listing.counts;
  context["sub_admin_stats"] = {{"total", counts.total},
                                {"active", counts.active},
                                {"inactive", counts.inactive},
                                {"expired", counts.expired}};
  // The filter form with the values in force, and where it reads the cards.
  Json statuses = Json::array();
  for (const auto& [value, label] : STATUS_OPTIONS) {
    statuses.push_back({{"value", value}, {"label", label}, {"selected", args.status == value}});
  }
  context["status_options"] = std::move(statuses);
  context["protocol_options"] = protocol_options(args.protocol);
  context["filtered"] = !args.search.empty() || args.status != "all" || args.protocol != "all";
  context["clear_url"] = core::panel_url("sub_admins_management");
  context["cards_url"] = core::panel_url("api_sub_admins_list");
  context["listed_count"] = listing.count;
  add_dialog_choices(context);
  context["add_sub_admin_url"] = core::panel_url("add_sub_admin");
  context["usage_report_url"] = core::panel_url("sub_admins_usage_report");
  context["page_title"] = "Sub-admins";
  context["nav_section"] = std::string(NAV_SUB_ADMINS);
  context["icon_font"] = true;
  return panel.render(request, SUB_ADMINS_PAGE_TEMPLATE, std::move(context));
}

http::Response api_sub_admins_list(http::Request& request, const Panel& panel) {
  Listing listing = read_listing(request, panel, false);
  Json reply = Json::object();
  reply["success"] = true;
  // The empty state stands alone, exactly as its file holds it.
  reply["html"] = panel.render_fragment(
      request, listing.count ? SUB_ADMIN_CARDS_TEMPLATE : SUB_ADMINS_EMPTY_TEMPLATE, listing.cards);
  reply["count"] = listing.count;
  reply["status"] = listing.args.status;
  reply["search"] = listing.args.search;
  return http::Response::json(reply);
}

}  // namespace tarvo::web
