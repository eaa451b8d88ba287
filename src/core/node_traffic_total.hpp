#pragma once
// The traffic a node has carried, from the node totals of the traffic accounting.
#include <cstdint>

#include "base/pyjson.hpp"

namespace tarvo::core {

// total_rx plus total_tx of the entry "node_<id>" of `totals` (the node totals map), added as
// Python adds them: an integer when both are integers. A missing entry or field counts 0, true
// and false count 1 and 0; any other value that is not a number throws std::invalid_argument.
pyjson::Json node_traffic_total(const pyjson::Json& totals, int64_t node_id);

// A copy of the node totals map; while the map is empty it is loaded from its file first (the
// lock is let go for the load, which takes it itself).
pyjson::Json loaded_node_traffic_totals();

}  // namespace tarvo::core
