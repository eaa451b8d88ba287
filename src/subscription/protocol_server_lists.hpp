#pragma once
// The OpenVPN, L2TP and Cisco servers one user may connect to, in the shared order of
// subscription/endpoint_selection.hpp, each list with the entry of its own protocol and its own
// switch of tunnel profiles (show_openvpn, show_l2tp, show_cisco; true when a settings profile
// lacks it). A main-server tunnel profile that passes its gates must hold name and address (and
// every one an id), else the call throws. Built afresh on every call; read-only.
// `server_ip_probe_address` aims the outbound-address lookup when the panel has no domain.
// The main server and its tunnels are left out of the L2TP and Cisco lists where it does not run
// the protocol (subscription/protocol_offer.hpp).
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"
#include "subscription/endpoint_selection.hpp"

namespace tarvo::subscription {

// {name, address "<host>:<port>", protocol, is_tunnel}. The main server and its tunnels on the
// main OpenVPN port and transport (server.conf), a node and its tunnels on the node's
// openvpn_port and protocol; tunnel addresses as stored. A user whose enable_openvpn is off gets
// the empty list, nothing read.
std::vector<pyjson::Json> get_openvpn_server_list(db::UnitOfWork& uow, const core::User& user,
                                                  const std::string& server_ip_probe_address);

// {name, address (a host, no port), is_tunnel, server_type}. enable_l2tp is not read.
std::vector<pyjson::Json> get_l2tp_server_list(db::UnitOfWork& uow, const core::User& user,
                                               const std::string& server_ip_probe_address);
// The same from a walk of the user's endpoints already read (one walk serves a page's lists).
std::vector<pyjson::Json> get_l2tp_server_list(const EndpointWalk& walk,
                                               const std::string& server_ip_probe_address);

// {name, address "<host>:<port>", is_tunnel, server_type}. The main server and its tunnels on
// settings cisco_default_port (4443 when absent, written as stored), a node and its tunnels on
// the node's cisco_port (unset or 0: that default). enable_cisco is not read.
std::vector<pyjson::Json> get_cisco_server_list(db::UnitOfWork& uow, const core::User& user,
                                                const std::string& server_ip_probe_address);
// The same from a walk already read.
std::vector<pyjson::Json> get_cisco_server_list(const EndpointWalk& walk,
                                                const std::string& server_ip_probe_address);

}  // namespace tarvo::subscription
