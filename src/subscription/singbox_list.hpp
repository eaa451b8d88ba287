#pragma once
// The addresses through which one user may reach one sing-box inbound: server-list entries (see
// subscription/server_list_entries.hpp) in the shared order of
// subscription/endpoint_selection.hpp. A direct entry of the main server or of a node is listed
// only when that server hosts the inbound (its singbox_server_association rows); a node that
// does not host it is left out with its tunnel profiles, while main-server tunnel profiles are
// offered by their own allowed_singbox_inbounds whoever hosts the inbound. Whether the user may
// use sing-box at all is the callers' decision. Built afresh on every call; read-only.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/node_names.hpp"

namespace tarvo::subscription {

// No active inbound with that tag: the empty list. The main entry is titled by the inbound's
// display_name (trimmed, else mother_ovpn_name), nodes by their names, every address on the
// inbound's listen_port unless a tunnel address holds ":" already; a tunnel profile needs its
// show_singbox (true when absent) and an allowed_singbox_inbounds naming the tag, and a
// non-blank address. A main-server tunnel's endpoint_id is its id as stored.
std::vector<pyjson::Json> get_singbox_inbound_server_list(
    db::UnitOfWork& uow, const core::User& user, const std::string& inbound_tag,
    const std::string& server_ip_probe_address, NodeNames names = NodeNames::stored);

struct AllowedInbound {
  std::string tag;
  core::SingboxInbound inbound;
};
// The active inbounds a user may use, in the order of its allowed_singbox_inbounds (tags
// without an active inbound left out), the user's sing-box credentials stored first when the
// list names any. Empty when sing-box is off for the user, and when its stored list is not a
// JSON list (named in the log once).
std::vector<AllowedInbound> allowed_active_singbox_inbounds(db::UnitOfWork& uow, core::User& user);

}  // namespace tarvo::subscription
