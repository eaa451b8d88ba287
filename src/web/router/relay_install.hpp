#pragma once
// A relay's SSH test, the start of its installation in the background and the installation's
// progress, for the router page. The test and the start answer 404 for a path id that names no
// relay; the progress is read from memory alone and answers for any id.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/router/relay_records.hpp"

namespace tarvo::web {

// POST api/routing/relays/<relay_id>/test-ssh: "echo ok" over SSH, the outcome stored as the
// relay's status ("reachable" or "unreachable") with last_checked.
http::Response api_routing_relays_test_ssh(http::Request& request, const RoutingRelayServices& s);
// POST api/routing/relays/<relay_id>/provision: "Already installing." while a run goes on;
// otherwise the run's first progress record is stored at once, the relay marked "installing"
// and the run started on a thread of its own.
http::Response api_routing_relays_provision(http::Request& request, const RoutingRelayServices& s);
// GET api/routing/relays/<relay_id>/provision_status: success, then status, stage, total and
// message of the relay's record (idle, 0 of 6, "" when it has none).
http::Response api_routing_relays_provision_status(http::Request& request);

}  // namespace tarvo::web
