#pragma once
// The endpoint tree of the multi-server chooser: every OpenVPN endpoint that can go into the
// combined profile, grouped by server, each with the ports its server offers.
//
//   [{"id": "main" | "node_<N>", "name", "type": "main" | "node",
//     "children": [{"id": <endpoint key>, "name", "ports": [<port entry>...]}...]}...]
//
// Endpoint keys: main_config_0 and main_tunnel_<T> (T: the id of a settings tunnel_profiles
// entry) for the main server, node_config_<N> and node_tunnel_<N>_<P> (P: a tunnel_profile row
// of node N) for a node. A server's port list, shared by all its endpoints, starts with its own
// port {"port" (text), "protocol", "display_name" (null when empty), "is_default": true}, then
// one {"port" (number), "protocol", "display_name"} per active extra instance bound to it. A
// selection id of the chooser is an endpoint key, "_", a port and "_", its protocol.
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::openvpn {

// The groups in order: the main server (named by settings mother_ovpn_name, "Main Server" when
// absent) with its direct endpoint (settings show_mother_main_config, set when absent) and its
// tunnels whose show_openvpn and visible flags are set (each set when absent); then each online
// node in display order with its direct endpoint (show_main_config) and its tunnel rows whose
// show_openvpn and visible are true. A server without endpoints is left out. Two queries
// whatever the number of nodes. A settings tunnel profile without id or name, and database
// errors, throw.
pyjson::Json multi_server_tree(db::UnitOfWork& uow, const pyjson::Json& settings);

}  // namespace tarvo::openvpn
