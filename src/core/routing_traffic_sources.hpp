#pragma once
// The stored figures of the router's traffic sources (an address range, a panel inbound), kept
// per source key in the totals and the two history tables.
#include <string>

#include "db/database.hpp"

namespace tarvo::core {

// The source key of an address range of a protocol: "range:<protocol>:<range>"
// ("range:wireguard:10.202.0.0/16").
std::string routing_range_source_key(const std::string& protocol, const std::string& range);

// Forgets the key's figures in memory (routing_traffic_forget), then deletes its rows of
// RoutingTrafficTotal, RoutingTrafficShortHistory and RoutingTrafficHistory in the caller's unit
// of work, without committing. A failing delete leaves the key forgotten in memory.
void routing_traffic_delete_source(db::UnitOfWork& uow, const std::string& source_key);

}  // namespace tarvo::core
