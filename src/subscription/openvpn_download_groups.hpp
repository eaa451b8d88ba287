#pragma once
// The OpenVPN configurations one user may download, grouped by server: the multi-server group
// (settings multi_server_config.enabled and the key "multi_server_0"), the main server's group,
// then one group per node the user may use, in display order. A group is {server_title,
// endpoints, ports}; a server with no endpoint to show gets none. Endpoints follow the shared
// rules of subscription/endpoint_selection.hpp with the show_openvpn switch of tunnel profiles:
//   main_config {type, id 0, name}, main_tunnel {type, id, name, zip_url "", [ports]},
//   node_config {type, id, name}, node_tunnel {type, id, name, [ports]}.
// Ports are the server's default entry {port (text), protocol, [display_name], is_default true}
// followed by one extra entry {port_id, port (integer), protocol, display_name} per assignment
// of an active extra instance (port_server_association, in the order the database returns).
// A node's server_title is as the walk's names() has it (subscription/node_names.hpp), with the
// node's own name as node_name beside it for the admin. Built afresh on every call; read-only.
#include <optional>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/endpoint_selection.hpp"

namespace tarvo::subscription {

// The ports a tunnel's allowed_openvpn_ports (JSON text of port ids, 0 for the default entry)
// lets through: the default entry first when 0 is listed, then the listed extra entries in their
// order; ids compare as numbers. nullopt (the tunnel does not narrow) for null, empty or
// undecodable text and for a decoded number, boolean or null.
std::optional<std::vector<pyjson::Json>> tunnel_filtered_ports(
    const pyjson::Json& default_port_entry, const std::vector<pyjson::Json>& custom_ports_list,
    const pyjson::Json& allowed_ports_json);

// The empty list, nothing read, when the user's enable_openvpn is off.
std::vector<pyjson::Json> get_filtered_download_groups(db::UnitOfWork& uow, const core::User& user);
// The same from a walk of the user's endpoints already read (one walk serves a page's lists).
std::vector<pyjson::Json> get_filtered_download_groups(db::UnitOfWork& uow,
                                                       const EndpointWalk& walk);

}  // namespace tarvo::subscription
