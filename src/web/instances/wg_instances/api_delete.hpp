#pragma once
// The deletion of an extra WireGuard instance: taken off every server that hosts it (one after
// the other, each failure logged and passed over), then in one commit its association rows, its
// name in every place of the users' lists, the router's traffic rows of its address range and
// its row. The lists of sub-admins and tunnel profiles keep the name.
#include <string>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// DELETE /api/v1/wireguard/instances/<int:instance_id> (main_admin_required) and its twin (the
// main admin's key only, else 403 "Permission denied"): 200 {success: true, message: "Instance
// <name> deleted"}; 404 "Instance not found"; 400 "Cannot delete the default (wg1) instance".
http::Response api_delete_wg_instance(http::Request& request, db::Database& db,
                                      httpclient::Client& node_client);
http::Response api_public_delete_wg_instance(http::Request& request, db::Database& db,
                                             httpclient::Client& node_client);

// Takes `name` out of every user's allowed_wg_instances list (each place of it), in the unit
// of work; lists that are not JSON arrays stay as they are. The users written.
int remove_wg_instance_from_users(db::UnitOfWork& uow, const std::string& name);

}  // namespace tarvo::web
