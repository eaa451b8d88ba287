#include "web/nodes/deletion_request.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "provisioning/node_removal.hpp"
#include "web/nodes/traffic_totals.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

NodeDeletionRequest request_node_deletion(const UserCreationServices& services, int64_t node_id) {
  db::Database& db = services.panel.db();
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::optional<core::Node> node = core::nodes().get(uow, node_id);
  if (!node) return NodeDeletionRequest::not_found;
  if (provision::is_deletion_status(node->status.value_or(""))) {
    return NodeDeletionRequest::in_progress;
  }
  try {
    const core::Node before = *node;
    node->status = "deleting";
    core::nodes().update_changed(uow, *node, before);
    uow.commit();
    provision::NodeRemovalServices removal{db, services.live};
    if (services.submit_job) {
      services.submit_job(provision::DELETION_JOB_PREFIX + std::to_string(node_id),
                          [removal, node_id] {
                            provision::delete_node_master_task(removal, node_id, /*force=*/true);
                          });
    }
  } catch (const std::exception& e) {
    throw NodeDeletionStartError(e.what());
  }
  return NodeDeletionRequest::started;
}

http::Response delete_node(http::Request& request, const UserCreationServices& services) {
  try {
    switch (request_node_deletion(services, request.view_args.int_arg("node_id"))) {
      case NodeDeletionRequest::not_found:
        return reply(false, "Node not found", 404);
      case NodeDeletionRequest::in_progress:
        return reply(false, "Deletion in progress", 423);
      case NodeDeletionRequest::started:
        break;
    }
  } catch (const NodeDeletionStartError& e) {
    log::error("Error starting delete process: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
  return reply(true, "Deletion process started", 200);
}

http::Response reset_node_traffic(http::Request& request) {
  try {
    reset_node_traffic_totals(request.view_args.int_arg("node_id"));
    return reply(true, "Node traffic reset successfully.", 200);
  } catch (const std::exception& e) {
    log::error("Error resetting node traffic: {}", e.what());
    return reply(false, db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
