#pragma once
// Changing one attribute of a ticket from the panel: its status (the main admin on the tickets
// of his own users, a sub-admin only closing its own), its priority and its department (the
// main admin, never on a sub-admin's ticket). Each change is logged and announced live.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {

// PUT /api/v1/tickets/<ticket_id>/status {"status"}.
http::Response api_update_ticket_status(http::Request& request, const TicketServices& services);
// PUT /api/v1/tickets/<ticket_id>/priority {"priority"}.
http::Response api_update_ticket_priority(http::Request& request, const TicketServices& services);
// PUT /api/v1/tickets/<ticket_id>/department {"department"}.
http::Response api_update_ticket_department(http::Request& request, const TicketServices& services);

}  // namespace tarvo::web
