#pragma once
// The main admin's change of the cluster's L2TP/IPsec pre-shared key: checked in the request,
// rolled out in the background (protocols/l2tp_cisco/ipsec_psk.hpp).
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST form new_psk, trimmed (behind main_admin_required): 400 INVALID_PSK_MESSAGE unless it is
// a valid key, nothing changed; otherwise the roll-out starts and the reply does not wait: 200
// "Update started in background. It may take a minute to sync all nodes.".
http::Response update_ipsec_psk(http::Request& request, db::Database& db);

}  // namespace tarvo::web
