#pragma once
// The OpenVPN files the panel keeps per user, the same on the main server and on the nodes.

namespace tarvo::openvpn {

// The users' stored client profiles ("<username>.ovpn") and generated ZIP bundles.
inline constexpr const char* OVPN_FILES_DIR = "/root/ovpnfiles";
// The per-client configuration folder: one file per user, named as the user.
inline constexpr const char* CCD_DIR = "/etc/openvpn/server/ccd";

}  // namespace tarvo::openvpn
