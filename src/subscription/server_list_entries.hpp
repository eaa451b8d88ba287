#pragma once
// The server-list entry of the WireGuard and sing-box lists, built with its keys in this order:
// name, address ("<host>:<port>"), server_type, endpoint_id, is_tunnel, and is_main (true) on
// the main server's direct entry only. The pair server_type, endpoint_id names the endpoint
// again in later requests (the client-file downloads). Callers may add keys.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "subscription/endpoint_selection.hpp"

namespace tarvo::subscription {

Json server_list_entry(const std::string& name, const std::string& address, EndpointKind kind,
                       Json endpoint_id);

// The row an entry's address is kept in, as a refusal of a value names it: "the main server",
// "main tunnel profile <id> (<name>)", "node <id> (<name>)" or "tunnel profile <id> (<name>)",
// the listed name shown as the log shows names.
std::string server_list_entry_row(const Json& entry);

// How one list names and places its entries.
struct EntryNaming {
  std::string main_host;
  std::string main_title;         // the main server's direct entry
  std::string main_tunnel_title;  // before " - <profile name>" ("Tunnel" when it has none)
  std::string port;               // of the main server and of its tunnels
  std::function<std::string(const core::Node&)> node_title;        // stored
  std::function<std::string(const core::Node&)> node_shown_title;  // what users see
  std::function<std::string(const core::Node&)> node_port;
  // A main-server tunnel's endpoint_id: its id as text, or as stored.
  bool main_tunnel_id_as_text = false;
};

// The naming of a list on one port (a WireGuard instance, a sing-box inbound): the main server
// titled by `display_name` (trimmed; the main server's name when nothing is left), its tunnels
// after the main server's name, nodes by their names (shown to users by their WireGuard display
// names when `wireguard`, else by their OpenVPN ones, subscription/node_names.hpp).
EntryNaming one_port_naming(const EndpointWalk& walk, std::string main_host,
                            const std::optional<std::string>& display_name, int port,
                            bool wireguard);

// The entries of the walk's endpoints for `rule`, a node's named for the walk's names(). A tunnel
// address is trimmed: an empty one leaves the profile out, one holding ":" keeps its own port, any
// other gets ":<port>".
std::vector<Json> server_list_entries(const EndpointWalk& walk, const EndpointRule& rule,
                                      const EntryNaming& naming);

}  // namespace tarvo::subscription
