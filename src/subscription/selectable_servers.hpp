#pragma once
// Every connection endpoint a sub-admin can be given permission to use, whoever the users are:
// the catalogue from which allowed_servers is chosen. Each entry is {id: the server key, name:
// its label}, in this order:
//   main_config_0             "<main name> - Direct (Main)"      settings show_mother_main_config
//   main_tunnel_<profile id>  "<main name> - Tunnel: <name>"     each settings tunnel profile
//   multi_server_0            "Multi-Config (High Availability)" settings
//   multi_server_config.enabled node_config_<node id>     "Node: <node> - Direct"            each
//   online node, show_main_config node_tunnel_<profile id>  "Node: <node> - Tunnel: <name>"    then
//   its tunnel profiles
// A tunnel profile is listed when any of show_openvpn, show_cisco, show_l2tp, show_wg1 is on
// (true when a settings profile lacks it); its visible flag and sing-box switch are not read.
// Online nodes come in display order. Read-only.
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::subscription {

// The main name is settings mother_ovpn_name ("Main Server" when absent). The online nodes and
// their tunnel profiles are read in one query. A listed settings profile without an id or a
// name, one that is not an object, and database failures throw.
std::vector<pyjson::Json> get_all_selectable_servers(db::UnitOfWork& uow);

// The same list as the panel's pages show it: the main server's direct entry by the main name
// alone, the one name the downloads give the main server; every other entry as above.
std::vector<pyjson::Json> get_selectable_servers_for_pages(db::UnitOfWork& uow);

}  // namespace tarvo::subscription
