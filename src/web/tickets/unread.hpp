#pragma once
// GET /api/v1/tickets/unread_count: how many tickets hold a reply new to the asker. With a user
// name and token in the query it counts the user's tickets with staff replies the user has not
// opened; otherwise, for a signed-in staff session, the tickets of its scope with user replies
// no staff member has opened. Always 200 {"success": true, "unread_count": N}; N is 0 for a
// failed token check (logged) and for nobody signed in.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {

http::Response api_get_unread_ticket_count(http::Request& request, const TicketServices& services);

}  // namespace tarvo::web
