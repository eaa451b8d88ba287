#pragma once
// Where the subscription links meet the per-user sing-box endpoint list: the one call that the
// links make of it.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model_users.hpp"
#include "db/database.hpp"
#include "subscription/subscription_links.hpp"

namespace tarvo::subscription {

// The sing-box inbound endpoint list, built with the other per-user endpoint lists: the
// server-list entries ({name, address, server_type, endpoint_id, is_tunnel[, is_main]}) through
// which `user` may reach the active inbound `inbound_tag`; empty when there are none. The main
// server's own address is found through `server_ip_probe_address` when the panel has no domain.
std::vector<pyjson::Json> get_singbox_inbound_server_list(
    db::UnitOfWork& uow, const core::User& user, const std::string& inbound_tag,
    const std::string& server_ip_probe_address);

// The "address" of each of those entries, in their order: what the subscription links are built
// over (get_user_singbox_subscription_links(uow, user, singbox_inbound_addresses(probe))).
InboundAddresses singbox_inbound_addresses(std::string server_ip_probe_address);

}  // namespace tarvo::subscription
