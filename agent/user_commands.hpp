#pragma once
// The OpenVPN user state of the node and the removal of a user, as the panel's user sync sends
// them. Every user name passes user_field() before it reaches a path or a command; a symbolic
// link at a user's profile or CCD path is never followed: it is replaced by the file written, or
// removed itself.
//
//   {"command": "upload_ovpn", "username": <name>, "ovpn_content": <text>}
//       /root/ovpnfiles/<name>.ovpn, mode 0600.
//   {"command": "upload_ccd", "username": <name>, "content": <text>}
//       /etc/openvpn/server/ccd/<name>, mode 0644.
//   {"command": "delete_ccd", "username": <name>}
//       Removes the CCD file (done also when there is none).
//   {"command": "enable_user", "username": <name>}
//       Takes every "disable" line out of the CCD file; a user without one gets an empty one,
//       as the node's servers refuse a client without a CCD file (ccd-exclusive).
//   {"command": "disable_user", "username": <name>}
//       A "disable" line in the CCD file (made when missing), so OpenVPN refuses the client,
//       then every session of the user ended (end_user_sessions()).
//   {"command": "delete_user_completely", "username": <name>}
//       The CCD file, the profile, the L2TP and Cisco entries and the user's wg1 peers removed,
//       then every session of the user ended. Each removal is tried; the command fails, naming
//       them, when any of them failed.
#include <string>
#include <string_view>

#include "agent/commands.hpp"

namespace tarvo::agent {

// A CCD text with the "disable" directive (on) or without any (off); a missing line end before
// the appended line is added.
std::string ccd_with_disable(std::string_view text, bool disabled);

// Registers the six commands above.
void add_user_commands(CommandRegistry& registry);

}  // namespace tarvo::agent
