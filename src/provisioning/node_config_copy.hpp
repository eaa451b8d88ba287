#pragma once
// The node page's copy of the main server's OpenVPN server to an existing node: /etc/openvpn
// (without its status log, ipp.txt and the keys a node never uses, as config_copy.hpp says) and
// the client profiles of /root/ovpnfiles (when it has any) packed into gzip tar archives (0600,
// in a private 0700 folder that goes however the run ends), copied to
// /tmp/openvpn_config_<id>.tar.gz and /tmp/ovpn_users_<id>.tar.gz on the node, unpacked there
// over the node's own files and removed, the unused keys taken out of the node's PKI; then
// server.conf adapted to the node and its OpenVPN server unit restarted. The node's own results
// are not read: only the local steps and the copies fail a run.
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::provision {

inline constexpr double CONFIG_ARCHIVE_TIMEOUT = 120;
inline constexpr const char* NODE_OPENVPN_RESTART =
    "systemctl restart openvpn-server@server.service || systemctl restart openvpn@server.service "
    "|| true";

// The steps above; throws std::runtime_error at the first failed local step or copy.
void copy_openvpn_config(const core::Node& node);

// The whole run for `node` as the route loaded it, on the calling thread: the copy, then the
// node's status "copying", or "error" with the log line "Error config copy: <error>". Never
// throws.
void copy_config_task(db::Database& db, const core::Node& node);

}  // namespace tarvo::provision
