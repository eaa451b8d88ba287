#pragma once
// Moving the main server's OpenVPN endpoint to a new host: the remote lines of the client
// template and of every stored client profile, with the listen address of server.conf pinned on
// the way.
#include <string>
#include <utility>

namespace tarvo::openvpn {

// Reads the main port (get_current_openvpn_port), pins the listen address of server.conf, then
// replaces every endpoint match ("remote\s+[\w\.-]+\s+\d+") in client-common.txt and in each
// *.ovpn file directly in OVPN_FILES_DIR by "remote <host> <port>", host and port inserted
// literally. Every file is rewritten in place under its lock with LF line ends; a failed write
// leaves that file as it was. The first failure (a missing or unreadable file, a missing profile
// folder, text that is not UTF-8) throws and ends the change; files already rewritten stay so.
void point_endpoint_at(const std::string& host);

// (true, "Domain updated successfully"), or (false, "Error updating domain: <e>"). The host is
// taken as given: the caller has checked its form. Restarts nothing.
std::pair<bool, std::string> update_domain_in_files(const std::string& new_domain);

// The server address as the endpoint host: an address that is not an IPv4 address (inet_pton)
// gives (false, "Error updating server IP: <why>") with nothing written; otherwise the files are
// rewritten as for the domain, (true, "Server IP updated successfully") or (false, "Error
// updating server IP: <e>"). Restarts nothing.
std::pair<bool, std::string> update_server_ip_in_files(const std::string& new_ip);

}  // namespace tarvo::openvpn
