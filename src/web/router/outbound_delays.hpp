#pragma once
// The delay tests of the router's outbounds: one outbound, every active one at once (at most
// ten tests at a time), and a read of the cached results. Each test asks the panel's sing-box
// through its Clash-compatible API with a 2500 ms budget and records the result, none
// included, in the outbound status cache. Nothing is stored in the database and nothing is
// applied.
#include <cstddef>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr int ROUTING_DELAY_TEST_TIMEOUT_MS = 2500;
inline constexpr std::size_t ROUTING_DELAY_TEST_POOL = 10;

// POST api/routing/nodes/<int:node_id>/test-delay: {success, node_id, delay_ms, checked_at};
// an API that cannot be asked answers "Could not reach sing-box." and records nothing.
http::Response api_routing_nodes_test_delay(http::Request& request, const Panel& panel);
// POST api/routing/nodes/test-delay-all: {success, delays: {"<id>": ms or null}, checked_at}.
http::Response api_routing_nodes_test_delay_all(http::Request& request, const Panel& panel);
// GET api/routing/nodes/delays: {success, delays: {"<id>": {ms, checked_at}}}, the outbounds
// without a cached result left out.
http::Response api_routing_nodes_delays(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
