#pragma once
// The node phase of the traffic tick: the node list, the live sessions of every online node
// agent (GET / on port 7506, at most 12 agents at once), and the early end of a tick that found
// no session anywhere.
//
// An agent whose last fetch failed is not asked again for FAILURE_COOLDOWN seconds; the node
// failure cache keys these entries by the endpoint "<address>:7506" (the node transport's
// cool-down, which holds for these fetches as for every agent call, keys its own by the bare
// address). The agent channel has no authentication, so whatever an agent
// reports is taken as that node's only: every session gets the node's own server id, and the
// replies are never logged.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"
#include "users/traffic/session_record.hpp"

namespace tarvo::traffic {

// Agent fetches run at most this many at once.
inline constexpr std::size_t NODE_FETCH_SLOTS = 12;

// The limits of one agent fetch. The deadline bounds the whole call, so an agent that trickles
// its reply cannot hold the tick past what a prompt reply after the connect attempts would take.
struct NodeFetchLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds deadline{50000};
  int connect_retries = 3;
};

// A node with an agent address.
struct NodeEndpoint {
  int64_t id = 0;
  std::string ip;
  int port = 0;
  std::string endpoint;  // "<ip>:<port>"
  std::string status;    // the node's stored status ("" when null)
  bool reached = false;  // its agent's sessions were read in this tick
};

// Node id -> its endpoint, for every node with an address, polled or not.
using NodesMap = std::map<int64_t, NodeEndpoint>;

// Node id -> a status body of its agent read already (taken on the node just before a step of
// the panel ended its sessions): such a node is not asked again.
using CapturedReplies = std::map<int64_t, std::string>;

struct NodePollPlan {
  std::vector<NodeEndpoint> nodes_metadata;  // the nodes to poll, in node order
  NodesMap all_nodes_map;
};

// The node list: every node with a non-empty address goes into the map; it is polled when its
// status is exactly "online", its endpoint was not chosen yet in this list and its address is
// not one of `local_ips`. A failing read is logged as "Error fetching nodes: <error>" and leaves
// what was read before. The database connection is given back before this returns.
NodePollPlan plan_node_polls(db::Database& db, const std::set<std::string>& local_ips);

// The records of one agent: nothing while the endpoint is cooling down (no request made). A 200
// reply clears the endpoint's failure; its `sessions` objects become records with server id
// "node_<id>", ip "Remote" and v_ip "N/A" where the keys are missing, and source "node"
// (dropped ones left out). Any failure (transport, status other than 200, a body that is not a
// JSON object, a `sessions` member that is no list) marks the endpoint failed now and gives the
// records made before it. Never throws.
std::vector<SessionPtr> fetch_node_sessions_safe(httpclient::Client& client,
                                                 const NodeEndpoint& node,
                                                 const NodeFetchLimits& limits = {});

// Fetches every node of the list, at most min(12, n + 1) at once, and appends their records to
// `all_active_sessions` in list order; a node of `captured` gives the records of its body
// instead (dropped ones left out, as for a reply; the failure cache left as it is).
void fetch_all_node_sessions(httpclient::Client& client,
                             const std::vector<NodeEndpoint>& nodes_metadata,
                             std::vector<SessionPtr>& all_active_sessions,
                             const NodeFetchLimits& limits = {},
                             const CapturedReplies* captured = nullptr);

// The whole phase: the node list, the fetches, and the no-session exit. True when the tick goes
// on; false when no session exists anywhere, after the online status of every user has been
// cleared. The nodes whose agents' sessions were read (a reply or a captured body) are marked
// `reached` in `all_nodes_map`.
bool collect_node_sessions(db::Database& db, httpclient::Client& client,
                           const std::set<std::string>& local_ips,
                           std::vector<SessionPtr>& all_active_sessions, NodesMap& all_nodes_map,
                           const NodeFetchLimits& limits = {},
                           const CapturedReplies* captured = nullptr);

}  // namespace tarvo::traffic
