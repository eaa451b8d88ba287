#pragma once
// DELETE /api/v1/nodes/<int:node_id> (behind api_key_required, main-admin keys only): marks the
// node "deleting" and hands its deletion (provisioning/node_removal) to the panel's job queue
// under "delete_node_<id>"; 202 at once. A key already queued or running is not queued again.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

http::Response api_delete_node(http::Request& request, const UserCreationServices& services);

}  // namespace tarvo::web
