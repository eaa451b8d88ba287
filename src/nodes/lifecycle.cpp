#include "nodes/lifecycle.hpp"

#include <exception>

#include "base/log.hpp"
#include "core/live_rooms.hpp"
#include "core/traffic_state.hpp"

namespace tarvo::nodes {

pyjson::Json node_update_payload(const core::Node& node) {
  pyjson::Json payload = pyjson::Json::object();
  payload["id"] = node.id;
  payload["status"] = node.status ? pyjson::Json(*node.status) : pyjson::Json(nullptr);
  payload["name"] = node.name;
  payload["ip_address"] = node.ip_address;
  return payload;
}

void update_node_status_safe(db::Database& db, http::socketio::Server* live, int64_t node_id,
                             const std::string& status) noexcept {
  try {
    core::Node node;
    {
      db::UnitOfWork uow(db);
      std::optional<core::Node> found = core::nodes().get(uow, node_id);
      if (!found) return;
      core::Node before = *found;
      node = *found;
      node.status = status;
      core::nodes().update_changed(uow, node, before);
      uow.commit();
    }
    if (live) live->emit("node_update", node_update_payload(node), core::ADMIN_NOTIFICATION_ROOM);
  } catch (...) {
    // the caller goes on whether or not the status was stored
  }
}

void clear_node_traffic_data(int64_t node_id) noexcept {
  try {
    const std::string key = "node_" + std::to_string(node_id);
    bool removed = false;
    core::with_node_traffic_state([&](pyjson::Json& totals) {
      if (totals.contains(key)) {
        totals.erase(key);
        removed = true;
      }
    });
    if (!removed) return;
    core::save_node_traffic_state();
    log::info("Traffic data cleaned up for {}", key);
  } catch (const std::exception& e) {
    log::error("Failed to clear traffic data for node {}: {}", node_id, e.what());
  } catch (...) {
    log::error("Failed to clear traffic data for node {}: unknown error", node_id);
  }
}

}  // namespace tarvo::nodes
