#pragma once
// The main admin's check-and-repair of one node, run while the request waits: the public address
// pinged from here, then over SSH (root, the node's password) the agent, wg0 (WireGuard nodes
// only) and wg1 units checked and restarted when inactive, the node's wg1 key refreshed, every
// OpenVPN server unit of the node checked in one command (which ends well whatever the units'
// states) and each inactive one restarted, and the node's agent asked again. Every step goes
// into an ordered log of {status, message} entries (info, success, warning, error and one closing
// "final"); the closing line holds the status this run found (offline when no remote call reached
// the node or the agent is silent or refuses) and names what failed: SSH, the agent (silent, or
// what it refused: the node's clock, the panel's signature...), units that would not start. A
// node without a secret gets one first; one whose agent refuses the panel's signature gets a new
// one.
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/servers.hpp"
#include "db/database.hpp"

namespace tarvo::provision {

inline constexpr double REPAIR_PING_TIMEOUT = 10;
inline constexpr double REPAIR_CHECK_TIMEOUT = 15;
inline constexpr double REPAIR_FIX_TIMEOUT = 90;
inline constexpr double REPAIR_UNITS_TIMEOUT = 30;
// The pause after a repair that worked, before the next step (on timeutil's clock).
inline constexpr double REPAIR_SETTLE_SECONDS = 2;

struct RepairRun {
  bool success = false;  // the procedure ran to its end (not: the node is healthy)
  pyjson::Json log = pyjson::Json::array();
};

// "openvpn-server@server.service", then the unit of every extra OpenVPN instance bound to the node
// ("node_<id>"), each once, in the order the assignments are read; an assignment whose instance is
// gone adds nothing.
std::vector<std::string> node_openvpn_units(db::Database& db, int64_t node_id);

// The whole procedure for a node row. A node whose address is not a host name or an IP address
// is not pinged and counts as unreachable. Failures of the steps end the run with an "Error:
// <text>" entry; nothing throws.
RepairRun debug_and_fix_node(db::Database& db, core::Node node);

}  // namespace tarvo::provision
