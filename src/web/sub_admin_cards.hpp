#pragma once
// The values the sub-admin cards render from (templates/_sub_admin_cards.html, one
// _sub_admin_card.html per sub-admin), for the management page and its card list alike.
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "web/sub_admin_links.hpp"
#include "web/sub_admin_list.hpp"

namespace tarvo::web {

// {sub_admin_data: [{sa, user_count}], all_servers, sub_admin_links, now_date_str ("%Y-%m-%d"
// of `now`), wg_instance_display_map, singbox_inbound_type_map, singbox_inbound_port_map}. The
// shared values are built once for all cards. `sa` is the record as a card shows it: id,
// username, notes, telegram_id, panel_path, is_active, quota_exceeded, allocation_mode, status
// (of `now`) with status_label and status_class, expiry {date, days_text} or null, allowance
// (web/user_list_view.hpp's allowance_view over user_count), protocols [label], wg_instances
// [display name], singbox_inbounds [{tag, detail}], servers [{id, name}], has_permissions, and
// link, its record of sub_admin_links. The password hash is never part of it.
pyjson::Json sub_admin_card_context(const std::vector<ListedSubAdmin>& listed,
                                    const SubAdminLinkContext& links,
                                    const timeutil::DateTime& now);

}  // namespace tarvo::web
