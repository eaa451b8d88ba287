#include "web/nodes/service_routes.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/status_check.hpp"
#include "protocols/openvpn/node_restart_task.hpp"
#include "web/request/node_view_access.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

http::Response node_not_found() {
  return reply(false, "Node not found", 404);
}

}  // namespace

http::Response restart_node_service(http::Request& request, db::Database& db) {
  if (auto refused = remote_work_refusal(request)) return *refused;
  const int64_t node_id = request.view_args.int_arg("node_id");
  {
    db::UnitOfWork uow(db);
    if (!core::nodes().get(uow, node_id)) return node_not_found();
  }
  openvpn::start_background_restart(db, node_id);
  return reply(true, "Restart command sent. Please wait a few moments for status update.");
}

http::Response sync_node(http::Request& request, db::Database& db) {
  if (auto refused = main_admin_refusal(request)) return *refused;
  const int64_t node_id = request.view_args.int_arg("node_id");
  {
    db::UnitOfWork uow(db);
    std::optional<core::Node> node = core::nodes().get(uow, node_id);
    if (!node) return node_not_found();
    if (node->status != "online") return reply(false, "Node is not active", 400);
  }
  // Only an agent that answers now keeps the node online; a silent one leaves it offline, with
  // the reason in its status record.
  const nodes::NodeCheck found = nodes::probe_and_update_node_status(db, node_id);
  if (found.status == "offline") {
    return reply(false,
                 "Node agent did not answer: " + (found.error.empty() ? "no answer" : found.error),
                 502);
  }
  db::UnitOfWork uow(db);
  std::optional<core::Node> node = core::nodes().get(uow, node_id);
  if (!node) return node_not_found();
  if (node->status != "online") return reply(false, "Node is not active", 400);
  const core::Node before = *node;
  try {
    node->status = "online";
    node->last_checked = timeutil::now_local();
    core::nodes().update_changed(uow, *node, before);
    uow.commit();
    return reply(true, "Node synchronized successfully");
  } catch (const std::exception& e) {
    // The failed transaction goes first, so the error status is stored by a sound one; a failure
    // of that second write leaves the view.
    const std::string error = db::shown_error_text(e);
    uow.rollback();
    node->status = "error";
    node->last_checked = timeutil::now_local();
    core::nodes().update_changed(uow, *node, before);
    uow.commit();
    return reply(false, "Error syncing node: " + error, 500);
  }
}

http::Response check_node_status(http::Request& request, db::Database& db) {
  if (auto refused = main_admin_refusal(request)) return *refused;
  try {
    const int64_t node_id = request.view_args.int_arg("node_id");
    {
      db::UnitOfWork uow(db);
      if (!core::nodes().get(uow, node_id)) return node_not_found();
    }
    std::string status = nodes::check_and_update_node_status(db, node_id);
    return http::Response::json(
        {{"success", true},
         {"status", status},
         {"last_checked", timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S")}});
  } catch (const std::exception& e) {
    return reply(false, std::string("Error checking node status: ") + db::shown_error_text(e), 500);
  }
}

}  // namespace tarvo::web
