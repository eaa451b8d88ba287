#pragma once
// The records of the main server's OpenVPN clients and wg1 peers, made from what their readers
// read without first making each session's JSON object: the object is built from the reading on
// demand, for the few that need it whole (the session kill, the connection views).
#include <vector>

#include "base/pyjson.hpp"
#include "protocols/openvpn/sessions.hpp"
#include "protocols/wireguard/wg1/sessions.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// The records the main collection makes of the readers' objects (openvpn_client_record,
// wg1_session_record; of `objects`, those of any other reader), in their order: items that are
// not objects and ignored records are left out, and every record's source is "local".
std::vector<SessionPtr> openvpn_client_records(std::vector<openvpn::OpenvpnClient> clients);
std::vector<SessionPtr> wg1_peer_records(std::vector<wireguard::Wg1PeerSession> peers);
std::vector<SessionPtr> local_records_of_objects(std::vector<Json> objects);

}  // namespace tarvo::traffic
