#pragma once
// The OpenVPN files the panel keeps per user, the same on the main server and on the nodes.

namespace tarvo::openvpn {

// The users' stored client profiles ("<username>.ovpn") and generated ZIP bundles.
inline constexpr const char* OVPN_FILES_DIR = "/root/ovpnfiles";
// The per-client configuration folder: one file per user, named as the user.
inline constexpr const char* CCD_DIR = "/etc/openvpn/server/ccd";

// The server's folder, whose "<name>.conf" files run as the units "openvpn-server@<name>".
inline constexpr const char* SERVER_DIR = "/etc/openvpn/server";
// The certificate authority: easy-rsa and its PKI, with the certificate database and the
// revocation list the servers check clients against.
inline constexpr const char* EASYRSA_DIR = "/etc/openvpn/server/easy-rsa";
inline constexpr const char* PKI_DIR = "/etc/openvpn/server/easy-rsa/pki";
inline constexpr const char* PKI_INDEX = "/etc/openvpn/server/easy-rsa/pki/index.txt";
inline constexpr const char* PKI_CRL = "/etc/openvpn/server/easy-rsa/pki/crl.pem";
// The lock the client script (and every other writer of the PKI) holds while it changes it.
inline constexpr const char* PKI_LOCK = "/etc/openvpn/server/easy-rsa/pki/.openvpn-sh.lock";
// The copy of the revocation list that the servers read once they have dropped their
// privileges (the PKI folder is closed to them); kept in step with the PKI's where it exists.
inline constexpr const char* SERVER_CRL = "/etc/openvpn/server/crl.pem";

}  // namespace tarvo::openvpn
