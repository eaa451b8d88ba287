#pragma once
// What index.html shows beside the list's own context, worked out for a logic-less template:
// the filter controls with their current choices, the pager's links (which keep the filters),
// the protocols the add-user dialog offers, and a sub-admin's allowance and servers as text.
#include <optional>
#include <set>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/protocol_offer.hpp"
#include "web/users/list/context.hpp"
#include "web/users/list/query.hpp"

namespace tarvo::web {

// The protocols the add-user dialog offers (subscription::new_user_protocols).
using OfferedProtocols = subscription::ProtocolSet;

// The protocol filter's check boxes [{value, label, checked}]: OpenVPN, L2TP, Cisco, WireGuard
// and sing-box, ticked where the comma-separated filter names them.
pyjson::Json protocol_options(const std::string& protocol);

// The values shared by both pages, from the request's arguments and the list's context
// (all_sub_admins with selected_admin_id on the main admin's page):
//   status_options, protocol_options [{value, label, selected|checked}], owner_options (main
//   admin, when there are sub-admins) with has_owner_choice, own_view (the list shows the
//   viewer's own users, where new ones belong), filtered, clear_url (the owner view and order
//   without the filters), add_user_url, add_protocols [{field, key, label, offered,
//   password_field}] (those offered), edit_protocols (all five, for the edit dialog),
//   edit_user_url, user_details_url, delete_user_url, revoke_user_cert_url (each followed by
//   "/<username>"),
//   stats_admin_id, is_main_admin, one_user (the context's total_users_count is 1: the heading
//   reads "1 user"). The pager is the partial _pagination_partial.html over the
//   context's pagination.
pyjson::Json list_view(const UserListArgs& args, const pyjson::Json& context,
                       const OfferedProtocols& offered, bool main_admin);

// A sub-admin's allowance for its card: users_text ("3 / 10", "3 / Unlimited"), users_percent,
// traffic_text ("1.5 GB / 50 GB"; "1.5 GB used" in wallet mode, where no quota applies),
// traffic_percent (null without a limit and in wallet mode), credit (wallet mode) with
// balance_text and price_text.
pyjson::Json allowance_view(const pyjson::Json& stats);

// The allowed server keys as names a person reads ("Main Server", "Node: <name>", ...): each
// {key, label, reason}, the reason why its users are not offered it now ("the node <name> is
// offline", subscription/server_key_names.hpp) for a key that `offered` (the keys of the
// selectable servers) lacks, else null; null for every key when `offered` is null (not known).
// `settings` is the settings document.
pyjson::Json allowed_server_labels(db::UnitOfWork& uow, const pyjson::Json& allowed_servers,
                                   const std::set<std::string>* offered,
                                   const pyjson::Json& settings);

// Whether a sub-admin's users can reach no server now: its list (`labels` as above, known
// reasons) names servers and none is offered; without a list (`every_server`) nothing at all is
// offered. False when `offered` is null.
bool no_server_reachable(const pyjson::Json& labels, bool every_server,
                         const std::set<std::string>* offered);

}  // namespace tarvo::web
