#pragma once
// What the edit dialog of one VPN user is filled from: the user's editable values and whether
// it is active now, the online nodes it may be given (for a sub-admin only those of its allowed
// servers), the nodes it is on by name, and the protocols, WireGuard instances and sing-box
// inbounds the user's owner may hand out. Reads only. Answers JSON.
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// allowed_nodes split at every comma, the pieces kept as they are; empty or null: [].
pyjson::Json allowed_nodes_list(const std::optional<std::string>& allowed_nodes);

// A stored JSON column as decoded; null, empty or not JSON: [].
pyjson::Json decoded_or_empty_list(const std::optional<std::string>& text);

// The dialog's 24 values of `user`; is_active against the local time now.
pyjson::Json user_edit_object(const core::User& user);

// The online nodes in display order as {id, name, status}. For a sub-admin viewer whose row
// holds a non-empty allowed_servers, only the nodes those server keys name; a list that cannot
// be read is logged and offers none.
pyjson::Json edit_node_choices(db::UnitOfWork& uow, const core::RequestSession& viewer);

// The view of the get_user_details_for_edit/<username> rule (behind login_required): 404 for an
// unknown name, 403 for a sub-admin and a user it does not own, else the reply: success, user,
// all_nodes, user_nodes (the nodes of the user's allowed_nodes as {id, name, status}, whatever
// their state), allowed_protocols and the two scopes.
http::Response get_user_details_for_edit(http::Request& request, db::Database& db);

}  // namespace tarvo::web
