/*
 * Answers the REST request for all nodes, each with its stored fields and its traffic total. The
 * rows are read first, then the totals are copied once from the shared traffic state, and
 * node_record joins the two by node id. An exception on the way, a malformed total included, turns
 * the whole reply into a 500 with a fixed message, while its text goes to the log.
 */
#include "web/api_node_list.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model_servers.hpp"
#include "core/traffic_state.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A copy of the node totals, loaded from the file first while the map is empty.
Json node_totals() {
  Json totals;
  core::with_node_traffic_state([&](Json& state) { totals = state; });
  // A filled map is used as it is, so the file is not read on each request. After a load the copy
  // is taken again, because the first one was empty.
  if (totals.is_object() && !totals.empty()) return totals;
  core::load_node_traffic_state();
  core::with_node_traffic_state([&](Json& state) { totals = state; });
  return totals;
}

// A missing field or entry counts as 0 and a boolean as 1 or 0. Anything else that is no number,
// null included, throws and so fails the whole list.
Json counter(const Json& entry, const char* field) {
  if (!entry.is_object() || !entry.contains(field)) return 0;
  const Json& value = entry.at(field);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (!value.is_number()) {
    throw std::invalid_argument(std::string("traffic total ") + field + " is not a number");
  }
  return value;
}

// total_rx + total_tx as Python adds them: an integer when both are integers.
Json total_traffic(const Json& totals, int64_t node_id) {
  const std::string key = "node_" + std::to_string(node_id);
  // Node 7 is looked up as "node_7"; a node without an entry gets an empty object, and so a total
  // of 0.
  const Json entry = totals.is_object() && totals.contains(key) ? totals.at(key) : Json::object();
  const Json rx = counter(entry, "total_rx"), tx = counter(entry, "total_tx");
  // 5 and 2 give the integer 7, while 5 and 2.5 give 7.5.
  if (rx.is_number_integer() && tx.is_number_integer()) {
    return rx.get<int64_t>() + tx.get<int64_t>();
  }
  return rx.get<double>() + tx.get<double>();
}

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json node_record(const core::Node& node, const Json& totals) {
  return {{"id", node.id},
          {"name", node.name},
          {"ip_address", node.ip_address},
          {"openvpn_port", node.openvpn_port},
          {"wg1_port", or_null(node.wg1_port)},
          {"protocol", node.protocol},
          {"status", or_null(node.status)},
          {"last_checked",
           node.last_checked ? Json(timeutil::isoformat(*node.last_checked)) : Json(nullptr)},
          {"wg_ip", or_null(node.wg_ip)},
          {"wg_public_key", or_null(node.wg_public_key)},
          {"communication_method", node.communication_method},
          {"total_traffic", total_traffic(totals, node.id)}};
}

}  // namespace

http::Response api_get_all_nodes(http::Request& /*request*/, db::Database& db) {
  try {
    std::vector<core::Node> rows;
    {
      // This scope ends the unit of work before the totals are fetched, so it is not held open
      // during a possible file load.
      db::UnitOfWork uow(db);
      rows = core::nodes().select(uow, "ORDER BY id");
    }
    const Json totals = node_totals();
    Json records = Json::array();
    for (const core::Node& node : rows) records.push_back(node_record(node, totals));
    return http::Response::json({{"success", true}, {"nodes", std::move(records)}});
  } catch (const std::exception& e) {
    log::error("API Error in get_all_nodes: {}", e.what());
    return http::Response::json({{"success", false}, {"message", "An internal error occurred."}},
                                500);
  }
}

}  // namespace tarvo::web
