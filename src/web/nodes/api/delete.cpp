#include "web/nodes/api/delete.hpp"

#include <string>

#include "web/nodes/api/access.hpp"
#include "web/nodes/deletion_request.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

http::Response api_delete_node(http::Request& request, const UserCreationServices& services) {
  if (auto refused = refuse_unless_main_admin_key(request)) return *refused;
  switch (request_node_deletion(services, request.view_args.int_arg("node_id"))) {
    case NodeDeletionRequest::not_found:
      return reply(false, "Node not found", 404);
    case NodeDeletionRequest::in_progress:
      return reply(false, "Deletion in progress...", 423);
    case NodeDeletionRequest::started:
      break;
  }
  return reply(true, "Deletion started", 202);
}

}  // namespace tarvo::web
