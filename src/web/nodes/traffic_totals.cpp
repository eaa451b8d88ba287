#include "web/nodes/traffic_totals.hpp"

#include <stdexcept>
#include <string>

#include "core/traffic_state.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string node_key(int64_t node_id) {
  return "node_" + std::to_string(node_id);
}

Json counter(const Json& entry, const char* field) {
  if (!entry.is_object() || !entry.contains(field)) return 0;
  const Json& value = entry.at(field);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) {
    throw std::invalid_argument(std::string("traffic total ") + field + " is not a number");
  }
  return value;
}

}  // namespace

Json node_traffic_totals() {
  Json totals;
  core::with_node_traffic_state([&](Json& state) { totals = state; });
  if (totals.is_object() && !totals.empty()) return totals;
  core::load_node_traffic_state();
  core::with_node_traffic_state([&](Json& state) { totals = state; });
  return totals;
}

Json node_total_traffic(const Json& totals, int64_t node_id) {
  const std::string key = node_key(node_id);
  const Json entry = totals.is_object() && totals.contains(key) ? totals.at(key) : Json::object();
  const Json rx = counter(entry, "total_rx"), tx = counter(entry, "total_tx");
  if (rx.is_number_integer() && tx.is_number_integer()) {
    return rx.get<int64_t>() + tx.get<int64_t>();
  }
  return rx.get<double>() + tx.get<double>();
}

void reset_node_traffic_totals(int64_t node_id) {
  core::with_node_traffic_state([&](Json& totals) {
    if (!totals.is_object()) totals = Json::object();
    totals[node_key(node_id)] = Json{{"total_rx", 0}, {"total_tx", 0}};
  });
  core::save_node_traffic_state();
}

}  // namespace tarvo::web
