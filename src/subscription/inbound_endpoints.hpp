#pragma once
// Where the subscription links meet the per-user sing-box endpoint list: the one call that the
// links make of it.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/links.hpp"
#include "subscription/singbox_list.hpp"

namespace tarvo::subscription {

// The entries of the sing-box inbound endpoint list, in its order: what the subscription links
// are built over (get_user_singbox_subscription_links(uow, user,
// singbox_inbound_addresses(probe))).
InboundAddresses singbox_inbound_addresses(std::string server_ip_probe_address);

}  // namespace tarvo::subscription
