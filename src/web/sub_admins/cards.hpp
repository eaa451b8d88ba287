#pragma once
// The values the sub-admin cards render from (templates/sub_admins/_cards.html, one
// sub_admins/_card.html per sub-admin), for the management page and its card list alike.
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "web/sub_admins/links.hpp"
#include "web/sub_admins/list.hpp"

namespace tarvo::web {

// {sub_admin_data: [card], all_servers, offline_nodes ({count, text} when all_servers leaves
// nodes out for being offline, else null), now_date_str ("%Y-%m-%d" of `now`),
// wg_instance_display_map, singbox_inbound_type_map, singbox_inbound_port_map,
// edit_sub_admin_base (the edit pages' URL without "/<id>")}, the shared
// values built once for all cards. A card is the sub-admin's record as the card shows it, with
// its user_count, all in one flat object (the template engine copies a nested value once for
// every level above it, and every card holds its own entry of the links map rather than the
// whole map): id, username, notes, telegram_id, panel_path, quota_exceeded, status (of `now`)
// with status_label and status_class, expiry_date and expiry_days_text, users_text,
// users_percent, users_bar, traffic_text, traffic_percent, traffic_bar (web/users/list/view.hpp's
// allowance_view over user_count, with the bars' colours), credit with balance_text and
// price_text, protocols [label], wg_instances [display name], singbox_inbounds [{tag, detail}],
// servers [{id, name}], and from its record of sub_admin_links link_url, link_is_custom,
// custom_panel_port and custom_sub_port. The password hash is never part of it.
pyjson::Json sub_admin_card_context(const std::vector<ListedSubAdmin>& listed,
                                    const SubAdminLinkContext& links,
                                    const timeutil::DateTime& now);

}  // namespace tarvo::web
