/*
 * Starts the deletion of a node for a main-admin key. The request marks the node as "deleting" and
 * commits that, then hands the removal itself to submit_job and answers 202. A node already being
 * deleted gets 423 instead of a second job.
 */
#include "web/api_node_delete.hpp"

#include <optional>
#include <string>

#include "core/model_servers.hpp"
#include "web/api_node_access.hpp"

namespace tarvo::web {
namespace {

http::Response reply(bool success, const std::string& message, int status) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
}

}  // namespace

http::Response api_delete_node(http::Request& request, const UserCreationServices& services) {
  if (auto refused = refuse_unless_main_admin_key(request)) return *refused;
  const int64_t node_id = request.view_args.int_arg("node_id");
  db::Database& db = services.panel.db();
  {
    db::UnitOfWork uow(db);
    // Begun before the read, so that no other writer changes the status between the check below
    // and the update.
    uow.begin_write();
    std::optional<core::Node> node = core::nodes().get(uow, node_id);
    if (!node) return reply(true, "Node not found", 404);
    if (provision::is_deletion_status(node->status.value_or(""))) {
      return reply(false, "Deletion in progress...", 423);
    }
    const core::Node before = *node;
    node->status = "deleting";
    core::nodes().update_changed(uow, *node, before);
    uow.commit();
  }
  provision::NodeRemovalServices removal{db, services.live};
  if (services.submit_job) {
    services.submit_job(provision::DELETION_JOB_PREFIX + std::to_string(node_id),
                        [removal, node_id] {
                          provision::delete_node_master_task(removal, node_id, /*force=*/true);
                        });
  }
  return reply(true, "Deletion started", 202);
}

}  // namespace tarvo::web
