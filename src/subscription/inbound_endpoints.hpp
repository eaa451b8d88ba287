#pragma once
// Where the subscription links meet the per-user sing-box endpoint list: the one call that the
// links make of it.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model_users.hpp"
#include "db/database.hpp"

namespace tarvo::subscription {

// The sing-box inbound endpoint list, built with the other per-user endpoint lists: the
// server-list entries ({name, address, server_type, endpoint_id, is_tunnel[, is_main]}) through
// which `user` may reach the active inbound `inbound_tag`; empty when there are none.
pyjson::Json get_singbox_inbound_server_list(db::UnitOfWork& uow, const core::User& user,
                                             const std::string& inbound_tag);

// The "host:port" addresses of those entries, in their order.
std::vector<std::string> singbox_inbound_addresses(db::UnitOfWork& uow, const core::User& user,
                                                   const std::string& inbound_tag);

}  // namespace tarvo::subscription
