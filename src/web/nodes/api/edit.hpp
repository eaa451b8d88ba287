#pragma once
// PUT /api/v1/nodes/<int:node_id> (behind api_key_required, main-admin keys only): a node's
// stored name, address, SSH password, OpenVPN port and transport, Cisco port and wg1 settings
// replaced from a JSON object whose absent keys keep the stored values. The node's lock is held
// from the read of the row until the reply; after the commit each of the three service ports
// that changed is sent to the node's agent (Cisco, OpenVPN, wg1, in this order, the first
// failure ending the sends), best effort: the reply never depends on them.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

inline constexpr const char* NODE_UPDATED_MESSAGE =
    "Node updated. Sync triggered only for changed services.";

http::Response api_edit_node(http::Request& request, db::Database& db);

}  // namespace tarvo::web
