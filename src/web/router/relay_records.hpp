#pragma once
// The router page's relay records: the list of relays and relay tunnels, the addition, the edit
// (which redeploys the relay side of its bridged tunnels at once) and the deletion of a relay.
// Every reply is JSON with `success`; a path id that names no relay answers 404. The SSH
// password exists only inside the request that carries it: it is stored as a token and no reply
// carries it or its token.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// What the relay endpoints work with: the database and the application secret key, from which
// the passwords' key is derived.
struct RoutingRelayServices {
  db::Database& db;
  std::string secret_key;
};

// The widths that both engines hold the same way, checked before anything is stored.
inline constexpr std::size_t ROUTING_RELAY_NAME_LENGTH = 50;
inline constexpr std::size_t ROUTING_RELAY_HOST_LENGTH = 255;
inline constexpr std::size_t ROUTING_RELAY_USER_LENGTH = 50;

// GET api/routing/relays/list: relays and tunnels, newest first.
http::Response api_routing_relays_list(http::Request& request, const RoutingRelayServices& s);
// POST api/routing/relays/add (form name, host, ssh_port, ssh_user, ssh_password).
http::Response api_routing_relays_add(http::Request& request, const RoutingRelayServices& s);
// POST api/routing/relays/<relay_id>/edit (the same fields; an empty password keeps the stored
// one).
http::Response api_routing_relays_edit(http::Request& request, const RoutingRelayServices& s);
// POST api/routing/relays/<relay_id>/delete: the relay with its tunnels, then the panel side
// rebuilt from the tunnels left.
http::Response api_routing_relays_delete(http::Request& request, const RoutingRelayServices& s);

// {success: false, message} with the status.
http::Response routing_relay_refusal(const std::string& message, int status = 200);

}  // namespace tarvo::web
