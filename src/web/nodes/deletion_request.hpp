#pragma once
// A request to delete a node, shared by the panel's node page and the REST API: the node marked
// "deleting" and committed, then its deletion (provisioning/node_removal) handed to the job
// queue under "delete_node_<id>"; a key already queued or running is not queued again.
#include <cstdint>
#include <stdexcept>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/users/add_user.hpp"

namespace tarvo::web {

enum class NodeDeletionRequest { not_found, in_progress, started };

// A failure from the status write on (the status write, its commit, the queueing), with the
// failure's text; a failure to read the node throws as it comes.
struct NodeDeletionStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// not_found (nothing changed), in_progress for a node in a deletion status (nothing changed), or
// started once "deleting" is committed and the job offered to the queue.
NodeDeletionRequest request_node_deletion(const UserCreationServices& services, int64_t node_id);

// POST or DELETE /delete_node/<int:node_id> (behind main_admin_required): 404 "Node not found",
// 423 "Deletion in progress", 200 "Deletion process started"; a NodeDeletionStartError is logged
// ("Error starting delete process: <error>") and answered 500 with its text.
http::Response delete_node(http::Request& request, const UserCreationServices& services);

// POST /reset_node_traffic/<int:node_id> (behind main_admin_required): the node's traffic totals
// replaced by zeros and saved, whether such a node exists or not; 200 "Node traffic reset
// successfully.", any failure logged ("Error resetting node traffic: <error>") and answered 500.
http::Response reset_node_traffic(http::Request& request);

}  // namespace tarvo::web
