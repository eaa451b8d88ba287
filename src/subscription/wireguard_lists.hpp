#pragma once
// The WireGuard endpoints one user may be offered: the main interface wg1 and each extra
// instance. Entries are server-list entries (name, address "<host>:<port>", server_type,
// endpoint_id, is_tunnel, is_main on the main server's direct entry), in the shared order of
// subscription/endpoint_selection.hpp. The lists decide visibility and addresses only: the
// user's WireGuard switches and the owner's protocol switches are the callers' decision. Built
// afresh on every call; read-only.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/node_names.hpp"

namespace tarvo::subscription {

// The name users see for wg1 as a protocol (the heading of its downloads): settings
// wg1_display_name trimmed, else what the settings page shows for an empty one ("WireGuard
// Default").
std::string wg1_display_name(const pyjson::Json& settings);

// wg1: the main server (only where it runs WireGuard, subscription/protocol_offer.hpp) titled by
// settings wg1_display_name (trimmed, else mother_ovpn_name) on wg1_default_port (51821 when
// absent); main-server tunnel profiles by their show_wg1; each node titled by its wg1_display_name
// (trimmed, else its name) on its wg1_port (unset or 0: the default port), its tunnel profiles by
// show_wg1. A tunnel address is trimmed, an empty one skips the profile, one holding ":" keeps its
// own port. The endpoint_id of every tunnel is text. `server_ip_probe_address` aims the
// outbound-address lookup when the panel has no domain. A wg1_default_port that is no whole number
// throws.
std::vector<pyjson::Json> get_wg1_server_list(db::UnitOfWork& uow, const core::User& user,
                                              const std::string& server_ip_probe_address,
                                              NodeNames names = NodeNames::stored);

// An extra instance: "wg1" gives get_wg1_server_list(); a name with no active instance the empty
// list. The main server titled by the instance's display_name (trimmed, else mother_ovpn_name),
// every entry on the instance's port, nodes by their names; a tunnel profile is offered when
// its allowed_wg_instances names the instance (show_wg1 is not read), its address read as in
// the wg1 list. A main-server tunnel's endpoint_id is its id as stored. `names`: for whom the
// nodes are named (subscription/node_names.hpp), in both lists.
std::vector<pyjson::Json> get_wg_instance_server_list(db::UnitOfWork& uow, const core::User& user,
                                                      const std::string& instance_name,
                                                      const std::string& server_ip_probe_address,
                                                      NodeNames names = NodeNames::stored);

}  // namespace tarvo::subscription
