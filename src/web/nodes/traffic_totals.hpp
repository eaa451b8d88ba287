#pragma once
// The nodes' traffic totals as the node views read and reset them ("node_<id>" -> {total_rx,
// total_tx} in the traffic accounting's node state).
#include <cstdint>

#include "base/pyjson.hpp"

namespace tarvo::web {

// A copy of the totals; while the map is empty it is loaded from its file first.
pyjson::Json node_traffic_totals();

// total_rx + total_tx of the node's entry as Python adds them (an integer when both are); 0 for a
// missing entry or field. A total that is not a number throws std::invalid_argument.
pyjson::Json node_total_traffic(const pyjson::Json& totals, int64_t node_id);

// Replaces the node's entry by {"total_rx": 0, "total_tx": 0} (whether the node exists or not),
// then saves the state (outside its lock).
void reset_node_traffic_totals(int64_t node_id);

}  // namespace tarvo::web
