#pragma once
// Nodes set up before their agents took signed requests get a secret of the panel's own accord.
// Whenever a status check finds such a node answering (the check of every node at start-up, a
// node's first answer after that, and its later answers once a failed try's wait is over), its
// upgrade (upgrade_unsigned_agent) starts on a thread of its own, AGENT_UPGRADE_WIDTH nodes at a
// time; one try at a time per node, the repair's among them, and no lock held across its SSH
// calls.
//
// A try that fails leaves its words in the node's status reason (agent_upgrade_failure) and
// waits AGENT_UPGRADE_FIRST_WAIT before the next, twice as long after each further failure up to
// AGENT_UPGRADE_LONGEST_WAIT, on the process clock. When the secret reached the node and only the
// agent's restart failed, the next try restarts the agent alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/servers.hpp"
#include "db/database.hpp"
#include "nodes/agent_secrets.hpp"

namespace tarvo::nodes {

inline constexpr double AGENT_UPGRADE_FIRST_WAIT = 120;
inline constexpr double AGENT_UPGRADE_LONGEST_WAIT = 3600;
inline constexpr std::size_t AGENT_UPGRADE_WIDTH = 5;

// For the status check's answering hook: starts the node's upgrade when it has no secret (or its
// agent's restart is left) and no try of it runs or waits. Returns at once; never throws. `db`
// must outlive the work.
void upgrade_unsigned_agent_when_due(db::Database& db, int64_t node_id);

// One try now, in the calling thread, once a try already running for the node has ended: the
// restart alone when that is what is left, else what upgrade_unsigned_agent answers for the node
// as its row stands now (`node` follows the row). Nothing when the node has a secret and nothing
// is left. The outcome is recorded as a scheduled try's is. Throws what the database throws.
std::optional<AgentUpgrade> upgrade_agent_of_node(db::Database& db, core::Node& node);

// The node's status reason while its upgrade is failing: "Agent not upgraded to signed requests:
// <failure>; next try after <local time>"; "" when no try failed since its last success, or the
// node (`node` as its row stands) was given a secret meanwhile and nothing is left.
std::string agent_upgrade_failure(const core::Node& node);

// Scheduled tries started and not ended yet.
int agent_upgrades_in_flight();

// Tests: every failure, wait and left restart forgotten.
void forget_agent_upgrades();

}  // namespace tarvo::nodes
