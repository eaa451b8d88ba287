#pragma once
// The delay test of one router outbound: the panel's own sing-box, asked through its
// Clash-compatible API, fetches the connectivity-check URL through the outbound of that tag and
// reports how long it took. Nothing is recorded here (routing_node_status_set does that).
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvo::router {

inline constexpr int ROUTING_NODE_DELAY_TIMEOUT_MS = 5000;  // the budget when none is given

// The API could not be asked: no connection, the time limit ran out, or the reply body is not
// UTF-8, not JSON, not an object, or its "delay" is not a number.
class RoutingDelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// GET <Clash API>/proxies/<tag>/delay?timeout=<timeout_ms>&url=<check URL>, with the tag and the
// URL percent-encoded with no safe characters, direct (no proxy), with the API's bearer secret,
// on a client of its own; connect and read limits timeout_ms/1000 + 3 s. The reply's "delay";
// none when the reply has no "delay", a null one, or a status outside 2xx (after at most 10
// redirects). Throws RoutingDelayError.
std::optional<double> routing_clash_proxy_delay(const std::string& tag,
                                                int timeout_ms = ROUTING_NODE_DELAY_TIMEOUT_MS);

}  // namespace tarvo::router
