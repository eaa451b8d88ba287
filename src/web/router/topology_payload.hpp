#pragma once
// The router's topology as configured: every outbound with its liveness, the load balancers
// with their members, the traffic sources (the main server's sing-box inbounds, then the client
// address ranges found now) with the target each is routed to, and the rules in order, ending
// with the Iran default when it sends anywhere but "direct". Read afresh on every call; nothing
// is written.
#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// {nodes: [{tag, type, status}], loadbalancers: [{name, nodes}], sources: [{id, kind, label,
// sub, target}], rules: [{id, type, value, target}]}. An inactive outbound is "unknown" without a
// look at the delay cache; targets are shown as stored. Throws on a database error and on a load
// balancer whose member list is not JSON.
pyjson::Json routing_topology_payload(db::Database& db);

}  // namespace tarvo::web
