#pragma once
// The main admin's own subscription port: stored in the settings as the submitted digits and
// carried to the panel port by a firewall redirect; taking it away (or choosing the panel port)
// removes the key so that links use the panel port again.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST form new_port. 500 "Could not determine panel port." before anything; "" or the panel
// port: the stored port cleared, the key removed, 200 "Subscription port removed. Links will use
// panel port."; anything but digits, or a number outside 1-65535: 400 "Invalid port number";
// a port is_port_available refuses (unless it is the stored one): 409 with its reason; else the
// old port cleared, the new one stored and redirected: 200 "Subscription port set to <p>.
// Traffic redirected to <panel port>." or 500 "Settings saved but failed to update iptables
// rules.".
http::Response update_subscription_port_route(http::Request& request, db::Database& db);

}  // namespace tarvo::web
